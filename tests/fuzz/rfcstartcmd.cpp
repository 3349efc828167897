// Fuzz target: the command of an RFC_START_PROGRAM call. The input is an
// allow-list line, a line with the two flags (REG_SERVER, USE_GWHOST) and
// the partner's host, then the command. Nothing is started: the command
// as it would start must fit its room, begin with an entry of the list as
// a whole word (or, for an entry with an environment reference, have been
// expanded from one), hold no "..", and split into at most 64 words; a
// refusal leaves a terminated text of at most 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "abrfcerr.h"
#include "rfcapi.h"
#include "rfcsysfn.h"

namespace {

std::string line(const std::string &text, size_t *pos)
{
    size_t end = text.find('\n', *pos);
    if (end == std::string::npos)
        end = text.size();
    std::string l = text.substr(*pos, end - *pos);
    *pos = end < text.size() ? end + 1 : end;
    return l;
}

// Whether the command begins with a non-empty entry of the list (blanks
// removed) followed by its end or a blank.
bool allowed(const std::string &list, const std::string &command)
{
    std::string l;
    for (char c : list)
        if (c != ' ')
            l += c;
    size_t from = 0;
    while (from <= l.size()) {
        size_t semi = l.find(';', from);
        std::string e = l.substr(from, semi == std::string::npos ? std::string::npos : semi - from);
        if (!e.empty() && command.compare(0, e.size(), e) == 0 &&
            (command.size() == e.size() || command[e.size()] == ' '))
            return true;
        if (semi == std::string::npos)
            break;
        from = semi + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool init = false;
    if (!init) {
        init = true;
        abrfc_putenv("FUZZDIR", "/opt/fuzz");
        abrfc_putenv("FUZZEMPTY", "");
    }
    if (size > 2048)
        return 0;
    std::string text((const char *)data, size);
    if (text.find('\0') != std::string::npos)
        return 0;
    size_t pos = 0;
    std::string list = line(text, &pos), flags = line(text, &pos);
    std::string command = text.substr(pos);
    char reg = flags.size() > 0 ? flags[0] : ' ', usegw = flags.size() > 1 ? flags[1] : ' ';
    std::string host = flags.size() > 2 ? flags.substr(2) : "";
    if (RfcAllowStartProgram(list == "-" ? nullptr : list.c_str()) != 0)
        abort();
    char out[RFC_START_COMMAND_MAX + 1], error[RFC_START_ERROR_MAX + 1];
    memset(out, 'x', sizeof out);
    memset(error, 'x', sizeof error);
    int rc = rfcStartCommand(command.c_str(), reg, usegw, host.c_str(), out, error);
    if (rc == 0) {
        if (memchr(out, 0, sizeof out) == nullptr || strstr(out, "..") != nullptr || list == "-")
            abort();
        std::string trimmed = command.substr(command.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        if (!allowed(list, trimmed))
            abort();
        char *argv[RFC_EXEC_WORDS_MAX + 1];
        int n = rfcExecWords(out, argv);
        if (n > RFC_EXEC_WORDS_MAX || (n >= 0 && argv[n] != nullptr))
            abort();
        // Words lie in the command; a blank stays in a word only in quotes.
        for (int i = 0; i < n; i++)
            if (argv[i] < out || argv[i] >= out + sizeof out || argv[i][0] == 0 ||
                (strchr(argv[i], ' ') != nullptr && strchr(argv[i], '"') == nullptr))
                abort();
    } else if (rc != 1 || memchr(error, 0, sizeof error) == nullptr || error[0] == 0) {
        abort();
    }
    RfcAllowStartProgram(nullptr);
    ab_rfcmsgclear();
    return 0;
}
