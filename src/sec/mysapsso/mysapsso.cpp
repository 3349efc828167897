// The logon cookie: its writer and reader, the key derivation and the
// configuration that holds the key material.
//
// A cookie arrives in a connect string, so its reader treats every byte as
// hostile: the encoded part is decoded into a buffer of its own size, each
// field is bounded by the digest, numbers are read with overflow checks, and
// the digest is compared without an early exit.
#include "mysapsso.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "hamd5.h"
#include "mysapb64.h"
#include "mysapdes.h"

// Writes, reads and cancels the logon cookie. Writing lays out a plain record, appends its MD5
// digest, encrypts both together, encodes the result as Base64 and adds the cookie attributes;
// reading runs the same steps backwards and trusts no field until the digest matches. Both
// directions get their key from ComputeKey, which loads the configured material afresh for the
// call and wipes it afterwards. Steps share one heap buffer that is transformed in place, so their
// order and the lengths passed between them matter. The only state kept between calls is the
// replaceable clock, which supplies creation times, expiry checks and diagnostic time stamps.
#define MODULE "mysapsso"

namespace {

const char PREFIX[] = "MYSAPSSO=";
// sizeof counts the ending zero byte, so this is 10 - 1 = 9, the number of characters before the
// encoded record.
const size_t PREFIX_LEN = sizeof PREFIX - 1;
const size_t COOKIE_MIN = 36;
const size_t DIGEST = HA_MD5_DIGEST;

// Null until SsoSetClock is called, which makes sso_now use time(). It is a plain global without a
// lock, so a clock should be installed before other threads handle cookies.
SSO_CLOCK sso_clock;

time_t sso_now()
{
    return sso_clock != nullptr ? sso_clock() : time(nullptr);
}

// ---- diagnostics ----

__attribute__((format(printf, 2, 3))) void diag_write(FILE *f, const char *fmt, ...)
{
    // A null stream turns diagnostics off here, so callers need no test of their own. Formats
    // passed through SSO_DIAG must end in "[%s %u]", because the macro appends the module and the
    // line as the last two arguments.
    if (f == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
}

// Each message ends in "[module line]".
#define SSO_DIAG(f, fmt, ...) diag_write(f, fmt __VA_OPT__(, ) __VA_ARGS__, MODULE, (unsigned)__LINE__)

void diag_start(FILE *f, const char *what)
{
    if (f == nullptr)
        return;
    time_t t = sso_now();
    struct tm tm;
    // The question mark stays in place when localtime_r cannot convert the time, so the line
    // printed below has a valid string in either case.
    char when[64] = "?";
    if (localtime_r(&t, &tm) != nullptr)
        strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &tm);
    fprintf(f, "%s called at %s ...\n", what, when);
}

// Hands rc back unchanged, so that a function can log its result and return it in one statement.
// Codes without a name are printed as numbers.
int diag_done(FILE *f, int rc)
{
    if (f != nullptr) {
        const char *name = SsoResultName(rc);
        if (name != nullptr)
            fprintf(f, "...and completed with return code %s.\n", name);
        else
            fprintf(f, "...and completed with return code %d.\n", rc);
    }
    return rc;
}

// ---- secrets ----

// Clears and frees a buffer that held a record, a key or key material.
void wipe_free(void *p, size_t n)
{
    if (p == nullptr)
        return;
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is freed
    // right after. The size must be that of the whole allocation, not just of the part in use.
    explicit_bzero(p, n);
    free(p);
}

// Copies n bytes and adds a terminator. An empty field therefore gives an allocated empty string,
// and null means only that memory is short.
char *dup_text(const unsigned char *text, size_t n)
{
    char *s = (char *)malloc(n + 1);
    if (s != nullptr) {
        memcpy(s, text, n);
        s[n] = 0;
    }
    return s;
}

// The decoded secret, in the order in which its digits are configured: bytes 0 to 10, 11 to 18 and
// 19 to 34. Its users keep it on the heap and release it with wipe_free.
struct Material {
    unsigned char text1[SSO_TEXT1];
    unsigned char text2[SSO_TEXT2];
    unsigned char mask[SSO_MASK];
};

void reason_set(char *reason, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void reason_set(char *reason, size_t size, const char *fmt, ...)
{
    // A caller that wants no reason may pass null or a size of 0. Otherwise vsnprintf cuts a long
    // message to fit and still terminates it.
    if (reason == nullptr || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
}

int hex_value(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61), so one range test covers both cases. The
    // decimal digits have to be handled before this step.
    ch |= 0x20;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// Reads the 70 digits of `text` (n bytes) into the material. The digits are
// secret, so the reason never quotes them.
bool parse_material(const char *text, size_t n, Material *m)
{
    unsigned char bytes[SSO_TEXT1 + SSO_TEXT2 + SSO_MASK];
    size_t digits = 0;
    bool ok = true;
    for (size_t i = 0; i < n && ok; i++) {
        unsigned char ch = (unsigned char)text[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')
            continue;
        int v = hex_value(ch);
        // The count is tested before the digit is stored, so a 71st digit is refused instead of
        // being written behind the 35-byte buffer. Blanks have already been skipped and do not
        // count.
        if (v < 0 || digits >= SSO_MATERIAL_DIGITS) {
            ok = false;
            break;
        }
        // An even digit starts a byte and sets its high half, an odd one fills the low half: "4f"
        // first stores 0x40, then ORs in 0x0f to give 0x4f. The plain assignment also initialises
        // the byte.
        if (digits % 2 == 0)
            bytes[digits / 2] = (unsigned char)(v << 4);
        else
            bytes[digits / 2] |= (unsigned char)v;
        digits++;
    }
    // Fewer than 70 digits fail here. The material is written only on full success, so a failed
    // parse leaves *m untouched.
    ok = ok && digits == SSO_MATERIAL_DIGITS;
    if (ok) {
        memcpy(m->text1, bytes, SSO_TEXT1);
        memcpy(m->text2, bytes + SSO_TEXT1, SSO_TEXT2);
        memcpy(m->mask, bytes + SSO_TEXT1 + SSO_TEXT2, SSO_MASK);
    }
    explicit_bzero(bytes, sizeof bytes);
    return ok;
}

// Reads the key file: a regular file of the process's user that no one else
// may read or write, not reached through a symbolic link. O_NONBLOCK keeps a
// FIFO put in its place from stalling the open.
bool load_file(const char *path, Material *m, char *reason, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        reason_set(reason, size, "%s '%s' cannot be opened (%s)", SSO_ENV_KEY_FILE, path, strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = false;
    // The checks use the open descriptor rather than the path, so they apply to the very file that
    // is read below, even if the path is made to name another file in between.
    if (fstat(fd, &st) != 0) {
        reason_set(reason, size, "%s '%s' cannot be examined (%s)", SSO_ENV_KEY_FILE, path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        reason_set(reason, size, "%s '%s' is not a regular file", SSO_ENV_KEY_FILE, path);
    } else if (st.st_uid != geteuid()) {
        reason_set(reason, size, "%s '%s' belongs to another user", SSO_ENV_KEY_FILE, path);
    } else if ((st.st_mode & 077) != 0) {
        reason_set(reason, size, "%s '%s' may be used by others (mode %04o, needs 0600)", SSO_ENV_KEY_FILE,
                   path, (unsigned)(st.st_mode & 07777));
    } else if (st.st_size > SSO_MATERIAL_FILE_MAX) {
        reason_set(reason, size, "%s '%s' is longer than %d bytes", SSO_ENV_KEY_FILE, path,
                   SSO_MATERIAL_FILE_MAX);
    } else {
        char *text = (char *)malloc(SSO_MATERIAL_FILE_MAX + 1);
        size_t n = 0;
        if (text == nullptr) {
            reason_set(reason, size, "memory is short");
        } else {
            // Read one byte beyond the limit, so that a file grown since
            // fstat is caught as well.
            while (n <= SSO_MATERIAL_FILE_MAX) {
                ssize_t r = read(fd, text + n, SSO_MATERIAL_FILE_MAX + 1 - n);
                if (r < 0 && errno == EINTR)
                    continue;
                // A read error ends the loop just as the end of the file does. If it cut the text
                // short of 70 digits, parse_material refuses what was read.
                if (r <= 0)
                    break;
                n += (size_t)r;
            }
            if (n > SSO_MATERIAL_FILE_MAX)
                reason_set(reason, size, "%s '%s' is longer than %d bytes", SSO_ENV_KEY_FILE, path,
                           SSO_MATERIAL_FILE_MAX);
            else if (!(ok = parse_material(text, n, m)))
                reason_set(reason, size, "%s '%s' does not hold %d hexadecimal digits", SSO_ENV_KEY_FILE, path,
                           SSO_MATERIAL_DIGITS);
            // Clears the full allocation, since the digits may stand anywhere in it, whether or
            // not they could be parsed.
            wipe_free(text, SSO_MATERIAL_FILE_MAX + 1);
        }
    }
    close(fd);
    return ok;
}

// Key material from configuration, read at each use so that nothing of it
// outlives the call.
bool load_material(Material *m, char *reason, size_t size)
{
    // A non-empty file setting decides alone: when that file is unusable the call fails and does
    // not fall back to the variable that holds the material itself.
    const char *path = getenv(SSO_ENV_KEY_FILE);
    if (path != nullptr && path[0] != 0)
        return load_file(path, m, reason, size);
    const char *text = getenv(SSO_ENV_KEY);
    if (text != nullptr && text[0] != 0) {
        if (parse_material(text, strnlen(text, SSO_MATERIAL_FILE_MAX + 1), m))
            return true;
        reason_set(reason, size, "%s does not hold %d hexadecimal digits", SSO_ENV_KEY, SSO_MATERIAL_DIGITS);
        return false;
    }
    reason_set(reason, size, "neither %s nor %s is set", SSO_ENV_KEY_FILE, SSO_ENV_KEY);
    return false;
}

// A key in a buffer of its own, so that it is cleared and released in one place.
unsigned char *key_new(char *reason, size_t size)
{
    unsigned char *key = (unsigned char *)malloc(SSO_KEY_SIZE);
    if (key == nullptr) {
        reason_set(reason, size, "memory is short");
        return nullptr;
    }
    // On failure the reason has been filled in, and callers print it. On success the caller owns
    // the key and must release it with wipe_free and SSO_KEY_SIZE.
    if (ComputeKey(key, nullptr, reason, size) != 0) {
        wipe_free(key, SSO_KEY_SIZE);
        return nullptr;
    }
    return key;
}

// The filler byte comes from the system's random source; nothing here
// touches the C library's rand() state.
bool random_byte(unsigned char *b)
{
    for (;;) {
        // GRND_NONBLOCK makes the call fail rather than wait while the kernel's pool is not yet
        // initialised. That failure, or a kernel without the call, leads to /dev/urandom below;
        // only an interrupted call is repeated.
        ssize_t r = getrandom(b, 1, GRND_NONBLOCK);
        if (r == 1)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t r;
    do
        r = read(fd, b, 1);
    while (r < 0 && errno == EINTR);
    close(fd);
    return r == 1;
}

// ---- record fields ----

// Index of the zero byte that ends the field at `pos`, searched before `end`;
// -1 when there is none.
long field_end(const unsigned char *rec, size_t pos, size_t end)
{
    // A field may start exactly at `end` after the previous one used up the data. The test also
    // keeps end - pos from wrapping around.
    if (pos >= end)
        return -1;
    const void *z = memchr(rec + pos, 0, end - pos);
    return z == nullptr ? -1 : (long)((const unsigned char *)z - rec);
}

// A decimal number with an optional minus sign, nothing else.
bool parse_long(const unsigned char *s, size_t n, long *out)
{
    size_t i = 0;
    bool negative = n > 0 && s[0] == '-';
    if (negative)
        i++;
    // Refuses an empty field and a lone minus sign.
    if (i == n)
        return false;
    long v = 0;
    for (; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        int d = s[i] - '0';
        // Digits of a negative number are subtracted as they come, so "-12" goes 0, -1, -12. This
        // way the smallest long can be read, which building the positive value first and negating
        // it could not do. Overflow in either step refuses the number.
        if (__builtin_mul_overflow(v, 10L, &v) || __builtin_add_overflow(v, negative ? -d : d, &v))
            return false;
    }
    *out = v;
    return true;
}

// Indexed by the result code itself, so the null entries for 5 to 9 and 12 must stay for the later
// names to keep their places.
const char *const RESULT_NAMES[] = {
    "0",                         // 0
    "COOKIE_INVALID_INPUT",      // 1
    "COOKIE_INCONSISTENT",       // 2
    "COOKIE_EXPIRED",            // 3
    "COOKIE_INTERNAL_ERROR",     // 4
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "COOKIE_INVALID_INPUT_NO_USER",     // 10
    "COOKIE_INVALID_INPUTNO_PASSWORD",  // 11
    nullptr,
    "COOKIE_NO_ITSINFO_FOUND",   // 13
};

} // namespace

const char *SsoResultName(int rc)
{
    if (rc < 0 || rc >= (int)(sizeof RESULT_NAMES / sizeof RESULT_NAMES[0]))
        return nullptr;
    return RESULT_NAMES[rc];
}

void SsoSetClock(SSO_CLOCK clock)
{
    sso_clock = clock;
}

int SsoDigestEqual(const unsigned char *a, const unsigned char *b, size_t length)
{
    // Differences are gathered with OR over the full length, and volatile keeps the compiler from
    // cutting the loop short once one is found. A length of 0 counts as equal.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < length; i++)
        diff = (unsigned char)(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// Loads and wipes the material just as a real use would, without deriving a key. The answer holds
// for this moment only, since later calls read the configuration again.
int SsoKeyConfigured(char *reason, size_t reasonSize)
{
    Material *m = (Material *)malloc(sizeof(Material));
    if (m == nullptr) {
        reason_set(reason, reasonSize, "memory is short");
        return COOKIE_INTERNAL_ERROR;
    }
    bool ok = load_material(m, reason, reasonSize);
    wipe_free(m, sizeof *m);
    return ok ? 0 : COOKIE_INTERNAL_ERROR;
}

int ComputeKey(unsigned char key[SSO_KEY_SIZE], const unsigned char *input, char *reason, size_t reasonSize)
{
    Material *m = (Material *)malloc(sizeof(Material));
    if (m == nullptr) {
        reason_set(reason, reasonSize, "memory is short");
        return COOKIE_INTERNAL_ERROR;
    }
    if (!load_material(m, reason, reasonSize)) {
        wipe_free(m, sizeof *m);
        return COOKIE_INTERNAL_ERROR;
    }
    // The steps depend on each other's order. The second digest takes bytes 0 to 15 after the
    // first masking but before the last loop changes bytes 8 to 15. Those bytes end up masked
    // twice with different parts: byte 8 becomes D1[8] ^ mask[8] ^ mask[0]. Bytes 16 to 23 receive
    // mask bytes 8 to 15. Changing the order yields another key, and existing cookies no longer
    // decrypt.
    HA_MD5_CTX ctx;
    unsigned char d[HA_MD5_DIGEST];
    haMD5Init(&ctx);
    haMD5Update(&ctx, m->text1, SSO_TEXT1);
    if (input != nullptr)
        haMD5Update(&ctx, input, 16);
    haMD5Final(d, &ctx);
    for (int i = 0; i < 16; i++)
        key[i] = d[i] ^ m->mask[i];
    haMD5Init(&ctx);
    haMD5Update(&ctx, m->text2, SSO_TEXT2);
    haMD5Update(&ctx, key, 16);
    haMD5Final(d, &ctx);
    for (int i = 0; i < 8; i++)
        key[16 + i] = d[i] ^ d[8 + i];
    for (int i = 0; i < 16; i++)
        key[8 + i] ^= m->mask[i];
    explicit_bzero(d, sizeof d);
    explicit_bzero(&ctx, sizeof ctx);
    wipe_free(m, sizeof *m);
    return 0;
}

// Outputs are cleared before the first check, so an early return leaves nothing stale in them.
// Once the buffer exists, control leaves through `out`, which wipes and frees what is still held
// locally.
int UnwrapSSOCookie(const char *at, char **user, char **password, SSO_ITS_INFO *its, FILE *f)
{
    diag_start(f, "UnwrapSSOCookie");
    if (user != nullptr)
        *user = nullptr;
    if (password != nullptr)
        *password = nullptr;
    if (its != nullptr)
        memset(its, 0, sizeof *its);
    if (at == nullptr) {
        SSO_DIAG(f, "Invalid data provided to UnwrapSSOCookie. at==NULL. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }
    size_t len = strlen(at);
    if (len <= 8 || strncmp(at, PREFIX, PREFIX_LEN) != 0) {
        SSO_DIAG(f, "Invalid data provided to UnwrapSSOCookie. at does not have MYSAPSSO Cookie prefix. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }
    if (len < COOKIE_MIN) {
        SSO_DIAG(f, "Invalid data provided to UnwrapSSOCookie. at must have at least length 36. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }
    // Keeps the conversion to unsigned below from losing high bits, which would make the
    // allocation and the copied length smaller than the text.
    if (len - PREFIX_LEN >= UINT_MAX) {
        SSO_DIAG(f, "Invalid data provided to UnwrapSSOCookie. at is too long. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }
    if (user == nullptr || password == nullptr) {
        SSO_DIAG(f, "Invalid data provided to UnwrapSSOCookie. user==NULL or password==NULL. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }

    unsigned n = (unsigned)(len - PREFIX_LEN);
    // Remembers the allocated size, because n is replaced by the decoded length while the cleanup
    // must clear the entire buffer.
    size_t bufSize = n;
    unsigned char *rec = (unsigned char *)malloc(bufSize);
    if (rec == nullptr) {
        SSO_DIAG(f, "malloc failed. [%s %u]\n");
        return diag_done(f, COOKIE_INTERNAL_ERROR);
    }
    memcpy(rec, at + PREFIX_LEN, n);
    // The variables used later are declared ahead of the first goto, since C++ does not allow a
    // jump past an initialisation. rc starts as COOKIE_INCONSISTENT, so checks of the content can
    // simply jump out; other causes set their own code first.
    char *u = nullptr, *p = nullptr;
    int rc = COOKIE_INCONSISTENT;
    unsigned char digest[DIGEST];
    unsigned char *key = nullptr;
    char reason[SSO_REASON];
    // Reading starts at index 1 because byte 0 is the random filler, which the digest covers but
    // no field uses.
    size_t end = 0, pos = 1, remaining = 0;
    long z = 0, created = 0, hours = 0;
    HA_MD5_CTX ctx;

    int brc = mysapdb64_decode_base64(rec, n, &n);
    if (brc != 0) {
        SSO_DIAG(f, "base64 decoding failed with rc=%d. [%s %u]\n", brc);
        goto out;
    }
    // At least 31 bytes are needed, which also keeps n - DIGEST below from wrapping: the smallest
    // record leaves 15 bytes before the digest.
    if (n < SSO_RECORD_MIN) {
        SSO_DIAG(f, "Decoded cookie is too short (length %u). [%s %u]\n", n);
        goto out;
    }
    key = key_new(reason, sizeof reason);
    if (key == nullptr) {
        SSO_DIAG(f, "No key for logon cookies: %s. [%s %u]\n", reason);
        rc = COOKIE_INTERNAL_ERROR;
        goto out;
    }
    // The result can be ignored: the cipher fails only for a null key or data or a key that is too
    // short, and key and buffer are non-null here and the key has 24 bytes.
    mysaptd__t_decryptoC(key, SSO_KEY_SIZE, rec, n);
    wipe_free(key, SSO_KEY_SIZE);

    end = n - DIGEST;
    haMD5Init(&ctx);
    haMD5Update(&ctx, rec, end);
    haMD5Final(digest, &ctx);
    // Must come before any field is parsed. A cookie made with different key material also ends
    // here, as COOKIE_INCONSISTENT, because it decrypts to bytes whose digest does not match.
    if (!SsoDigestEqual(digest, rec + end, DIGEST)) {
        SSO_DIAG(f, "An incorrect access token was provided. [%s %u]\n");
        goto out;
    }

    // Time, user, password and hours, each ended by a zero byte before the digest.
    if ((z = field_end(rec, pos, end)) < 0 || !parse_long(rec + pos, (size_t)z - pos, &created)) {
        SSO_DIAG(f, "Decrypted cookie has an invalid %s field. [%s %u]\n", "time");
        goto out;
    }
    pos = (size_t)z + 1;
    if ((z = field_end(rec, pos, end)) < 0) {
        SSO_DIAG(f, "Decrypted cookie has an invalid %s field. [%s %u]\n", "user");
        goto out;
    }
    u = dup_text(rec + pos, (size_t)z - pos);
    pos = (size_t)z + 1;
    if ((z = field_end(rec, pos, end)) < 0) {
        SSO_DIAG(f, "Decrypted cookie has an invalid %s field. [%s %u]\n", "password");
        goto out;
    }
    p = dup_text(rec + pos, (size_t)z - pos);
    pos = (size_t)z + 1;
    // Both copies are tested together. Until then a null copy does no harm, since parsing works on
    // rec and DelSSOBuffer accepts null.
    if (u == nullptr || p == nullptr) {
        SSO_DIAG(f, "malloc failed. [%s %u]\n");
        rc = COOKIE_INTERNAL_ERROR;
        goto out;
    }
    if ((z = field_end(rec, pos, end)) < 0 || !parse_long(rec + pos, (size_t)z - pos, &hours)) {
        SSO_DIAG(f, "Decrypted cookie has an invalid %s field. [%s %u]\n", "hours");
        goto out;
    }
    pos = (size_t)z + 1;
    remaining = n - pos;
    if (remaining < DIGEST) {
        SSO_DIAG(f, "Decrypted cookie has invalid structure. Remaining\nlength after retrieving hours is %lu. [%s %u]\n",
                 (unsigned long)remaining);
        goto out;
    }
    if (its != nullptr && remaining > DIGEST) {
        // Each search window is the longest text plus its zero byte, cut at the digest. With pos =
        // 40, text3 "abc" fills 40 to 42 and its zero is at 43, the last index searched; text2 may
        // then end no later than 46, and the value takes 47 to 50, so `end` must be at least 51.
        // The ending zeros in `its` come from the memset at the start.
        long z3 = field_end(rec, pos, pos + 4 < end ? pos + 4 : end);
        long z2 = z3 < 0 ? -1 : field_end(rec, (size_t)z3 + 1, (size_t)z3 + 4 < end ? (size_t)z3 + 4 : end);
        if (z2 < 0 || (size_t)z2 + 1 + 4 > end) {
            SSO_DIAG(f, "Decrypted cookie has invalid ITS information. [%s %u]\n");
            goto out;
        }
        memcpy(its->text3, rec + pos, (size_t)z3 - pos);
        memcpy(its->text2, rec + z3 + 1, (size_t)(z2 - z3 - 1));
        memcpy(&its->value, rec + z2 + 1, 4);
    }
    // Checked last, so a malformed cookie is reported as inconsistent even when it is also out of
    // date.
    if (CheckExpirationDate(hours, created)) {
        SSO_DIAG(f, "The cookie is expired. [%s %u]\n");
        rc = COOKIE_EXPIRED;
        goto out;
    }
    if (its != nullptr && remaining == DIGEST) {
        SSO_DIAG(f, "There was no ITS info available within the cookie. [%s %u]\n");
        rc = COOKIE_NO_ITSINFO_FOUND;
    } else {
        rc = COOKIE_OK;
    }
    *user = u;
    *password = p;
    // The strings now belong to the caller; without this the cleanup below would wipe and free
    // them.
    u = p = nullptr;

out:
    DelSSOBuffer(&u);
    DelSSOBuffer(&p);
    // ITS data may already have been copied when the expiry check fails, so it is cleared again
    // for results that return no user.
    if (rc != COOKIE_OK && rc != COOKIE_NO_ITSINFO_FOUND && its != nullptr)
        memset(its, 0, sizeof *its);
    explicit_bzero(digest, sizeof digest);
    wipe_free(rec, bufSize);
    return diag_done(f, rc);
}

int WrapSSOCookie(const SSO_LOGON_INFO *logon, const SSO_ITS_INFO *its, char **cookie, FILE *f)
{
    diag_start(f, "WrapSSOCookie");
    if (cookie != nullptr)
        *cookie = nullptr;
    if (logon == nullptr || cookie == nullptr) {
        SSO_DIAG(f, "Invalid data provided to WrapSSOCookie. logon==NULL or cookie==NULL. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT);
    }
    if (logon->user == nullptr) {
        SSO_DIAG(f, "Invalid data provided to WrapSSOCookie. user==NULL. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUT_NO_USER);
    }
    if (logon->password == nullptr) {
        SSO_DIAG(f, "Invalid data provided to WrapSSOCookie. password==NULL. [%s %u]\n");
        return diag_done(f, COOKIE_INVALID_INPUTNO_PASSWORD);
    }
    // A 64-bit long needs at most 20 characters and a zero byte, so 24 are enough.
    char hoursText[24];
    int hlen = snprintf(hoursText, sizeof hoursText, "%ld", logon->validHours);
    size_t ulen = strlen(logon->user), plen = strlen(logon->password);
    size_t t3 = its != nullptr ? strnlen(its->text3, 3) : 0, t2 = its != nullptr ? strnlen(its->text2, 2) : 0;
    // The sum is checked piece by piece: a user or password near SIZE_MAX
    // must not wrap it.
    size_t total = SSO_RECORD_MIN + (size_t)hlen + (its != nullptr ? t3 + t2 + 6 : 0);
    unsigned encLen = 0;
    // Preset to an error, so that lengths refused by the test below take the same path as a failed
    // length computation.
    int lrc = 4;
    if (ulen < UINT_MAX && plen < UINT_MAX && total + ulen + plen < UINT_MAX)
        lrc = mysapeb64l_encbase64_length((unsigned)(total + ulen + plen), &encLen);
    if (lrc != 0) {
        SSO_DIAG(f, "base64-length computing failed with rc=%d. [%s %u]\n", lrc);
        return diag_done(f, COOKIE_INTERNAL_ERROR);
    }
    // Must equal the bytes written below plus the digest. For user "bob", password "pw" and 8
    // hours it is 31 + 3 + 2 + 1 = 37: the fields start at 1, 12, 16 and 19 and end at 21, and 16
    // digest bytes follow. ITS texts "abc" and "XY" add 3 + 2 + 6, giving 48.
    unsigned recLen = (unsigned)(total + ulen + plen);
    SSO_DIAG(f, "Length of encoded logon information is %u. [%s %u]\n", recLen);
    // Allocated at the encoded size, because the record is built, encrypted and then encoded in
    // this one buffer.
    unsigned char *rec = (unsigned char *)malloc(encLen);
    if (rec == nullptr) {
        SSO_DIAG(f, "malloc failed. [%s %u]\n");
        return diag_done(f, COOKIE_INTERNAL_ERROR);
    }
    int rc = COOKIE_INTERNAL_ERROR;
    unsigned char *key = nullptr;
    char reason[SSO_REASON];
    char timeText[24];
    size_t pos = 0, clen = 0;
    int brc = 0;
    unsigned outLen = 0;
    HA_MD5_CTX ctx;
    char *text = nullptr;

    long created = (long)sso_now();
    // The time must take exactly ten characters, since the record length counts on it. 1700000000
    // fits; 10000000000 would take eleven and is refused.
    if (snprintf(timeText, sizeof timeText, "%010ld", created) != 10) {
        SSO_DIAG(f, "The clock's time does not fit the cookie. [%s %u]\n");
        goto out;
    }
    if (!random_byte(rec)) {
        SSO_DIAG(f, "No random filler available. [%s %u]\n");
        goto out;
    }
    pos = 1;
    // Eleven bytes: the ten digits and the zero byte. The copies of user, password and hours take
    // their terminators along in the same way, as the reader finds the fields by them.
    memcpy(rec + pos, timeText, 11);
    pos += 11;
    memcpy(rec + pos, logon->user, ulen + 1);
    pos += ulen + 1;
    memcpy(rec + pos, logon->password, plen + 1);
    pos += plen + 1;
    memcpy(rec + pos, hoursText, (size_t)hlen + 1);
    pos += (size_t)hlen + 1;
    if (its != nullptr) {
        memcpy(rec + pos, its->text3, t3);
        pos += t3;
        rec[pos++] = 0;
        memcpy(rec + pos, its->text2, t2);
        pos += t2;
        rec[pos++] = 0;
        memcpy(rec + pos, &its->value, 4);
        pos += 4;
    }
    // The digest covers everything from the filler on and is written directly behind it. It has to
    // be computed before encryption, because the reader checks it after decrypting.
    haMD5Init(&ctx);
    haMD5Update(&ctx, rec, pos);
    haMD5Final(rec + pos, &ctx);

    key = key_new(reason, sizeof reason);
    if (key == nullptr) {
        SSO_DIAG(f, "No key for logon cookies: %s. [%s %u]\n", reason);
        goto out;
    }
    mysapte__t_encryptoC(key, SSO_KEY_SIZE, rec, recLen);
    wipe_free(key, SSO_KEY_SIZE);
    brc = mysapeb64_encode_base64(rec, recLen, encLen, &outLen);
    if (brc != 0) {
        SSO_DIAG(f, "base64 encoding failed with rc=%d. [%s %u]\n", brc);
        goto out;
    }
    // Counts "; path=/" as 8, "; domain=" as 9, "; secure" as 8 and the terminator as 1. This sum
    // must follow any change to the strcat calls below, which check no bounds.
    clen = PREFIX_LEN + outLen + 8 + (logon->domain != nullptr ? 9 + strlen(logon->domain) : 0) +
           (logon->secure ? 8 : 0) + 1;
    text = (char *)malloc(clen);
    if (text == nullptr) {
        SSO_DIAG(f, "malloc failed. [%s %u]\n");
        goto out;
    }
    memcpy(text, PREFIX, PREFIX_LEN);
    memcpy(text + PREFIX_LEN, rec, outLen);
    // The encoded text was copied by length, so it needs a terminator before strcat can search for
    // its end.
    text[PREFIX_LEN + outLen] = 0;
    strcat(text, "; path=/");
    if (logon->domain != nullptr) {
        strcat(text, "; domain=");
        strcat(text, logon->domain);
    }
    if (logon->secure)
        strcat(text, "; secure");
    *cookie = text;
    rc = COOKIE_OK;
out:
    wipe_free(rec, encLen);
    return diag_done(f, rc);
}

// Works by sending the same cookie name with an empty value and an expiry date in the past. It
// needs no key, so it succeeds even when none is configured.
int InvalidateSSOCookie(char **cookie, const char *domain, int secure)
{
    static const char expires[] = "; expires=Monday, 01-Jan-95 12:00:00 GMT";
    if (cookie == nullptr)
        return COOKIE_INVALID_INPUT;
    *cookie = nullptr;
    size_t n = PREFIX_LEN + 8 + (domain != nullptr ? 9 + strlen(domain) : 0) + sizeof expires - 1 +
               (secure ? 8 : 0) + 1;
    char *text = (char *)malloc(n);
    if (text == nullptr)
        return COOKIE_INTERNAL_ERROR;
    strcpy(text, PREFIX);
    strcat(text, "; path=/");
    if (domain != nullptr) {
        strcat(text, "; domain=");
        strcat(text, domain);
    }
    strcat(text, expires);
    if (secure)
        strcat(text, "; secure");
    *cookie = text;
    return COOKIE_OK;
}

void DelSSOBuffer(char **text)
{
    if (text == nullptr || *text == nullptr)
        return;
    // Clears up to the first zero byte, which is the whole text for strings made here, as none
    // holds a zero byte inside.
    explicit_bzero(*text, strlen(*text));
    free(*text);
    *text = nullptr;
}

int CheckExpirationDate(long hours, long creation)
{
    long long span, end;
    // Overflow is decided by sign: a huge positive validity never expires, a huge negative one
    // already has. In the addition below both operands must share a sign to overflow, so the sign
    // of span is enough.
    if (__builtin_mul_overflow((long long)hours, 3600LL, &span))
        return hours < 0;
    if (__builtin_add_overflow((long long)creation, span, &end))
        return span < 0;
    // The comparison is strict. Created at 1000 with 1 hour, the cookie ends at 4600: it is still
    // valid when the clock reads 4600 and expired at 4601.
    return end < (long long)sso_now() ? 1 : 0;
}

const char *PrintSSOLibVersion(void)
{
    static const char version[] = "20012000 1.17";
    printf("%s\n", version);
    // Flushed at once so that the line appears in order with output the process writes by other
    // means.
    fflush(stdout);
    return version;
}

void kstrfcpy(char *field, const char *text, int width)
{
    if (field == nullptr || width <= 0)
        return;
    // Looks at no more than `width` bytes, so a text that fills the field needs no terminator.
    // With width 5, "ab" becomes "ab" and three blanks; with width 3, "abcdef" becomes "abc".
    size_t n = text != nullptr ? strnlen(text, (size_t)width) : 0;
    if (n > 0)
        memcpy(field, text, n);
    memset(field + n, ' ', (size_t)width - n);
}
