// A writable, null-terminated argument vector over copies of the given
// words, for the functions that take options out of argv in place; the
// test owns the words and can look at them afterwards.
#ifndef TESTS_RFC_OWNEDARGV_H
#define TESTS_RFC_OWNEDARGV_H

#include <string>
#include <vector>

struct OwnedArgv {
    std::vector<std::string> words;
    std::vector<std::vector<char>> store;
    std::vector<char *> ptrs;
    explicit OwnedArgv(const std::vector<std::string> &w) : words(w)
    {
        for (const std::string &s : w) {
            store.emplace_back(s.begin(), s.end());
            store.back().push_back(0);
        }
        for (auto &s : store)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char **argv() { return ptrs.data(); }
    // True when every word and every pointer is as it was given.
    bool unchanged() const
    {
        for (size_t i = 0; i < words.size(); i++)
            if (ptrs[i] != store[i].data() || words[i] != store[i].data())
                return false;
        return ptrs[words.size()] == nullptr;
    }
};

#endif
