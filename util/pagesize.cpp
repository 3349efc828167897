// Page-size database: named paper sizes in 1/1200 inch, read once from
// /etc/tarvex/pagesizes (or one built-in entry), looked up by name or size.
#include "pagesize.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Loads a table of page sizes on first use and hands out small objects that point at its entries.
// Each data line is cut in place into a name, an abbreviation and six numbers, and the table owns
// heap copies of the two strings. Lookups scan in file order, by text or by nearest dimensions,
// and give null when nothing fits. The iterator and the plain functions at the end work on the
// same shared table.
static const char PAGESIZES_DIR[] = "/etc/tarvex";
static const char PAGESIZES_FILE[] = "pagesizes";

// Beyond this squared distance (in 1/1200 inch, about 17.96 mm) no entry
// counts as close enough.
static const unsigned long long MAX_SIZE_DISTANCE = 719999;

// The process-wide database; it is never freed, handles point into it.
static PageInfoArray* pageInfo = nullptr;

const PageInfoArray& PageSizeInfo::database()
{
    // A table already set by useDatabaseFile keeps the default path from being read. The reader
    // returns a table even when the file cannot be opened, so there is one to dereference.
    if (!pageInfo)
        pageInfo = readPageInfoFile();
    return *pageInfo;
}

void PageSizeInfo::useDatabaseFile(const char* path)
{
    // The old table's entries and strings are freed here, so PageSizeInfo objects and PageInfo
    // pointers obtained earlier must not be used after this call.
    PageInfoArray* old = pageInfo;
    pageInfo = readPageInfoFile(path);
    freePageInfo(old);
}

static PageInfo builtinDefault()
{
    PageInfo pi;
    // Heap copies, because freePageInfo calls free on the strings of each entry, built-in or read
    // from a file.
    pi.name = strdup("default");
    pi.abbr = strdup("NA-LET");
    // At 1200 units to the inch, 10200 x 13200 is 8.5 x 11 inches.
    pi.w = 10200;
    pi.h = 13200;
    pi.grw = 9240;
    pi.grh = 12400;
    pi.top = 472;
    pi.left = 345;
    return pi;
}

// Ends the field before `cp` at the white-space character right after it
// and skips further white space; reports a line that ends there.
char* PageSizeInfo::skipws(char* cp, const char* path, u_int lineno, const char* item)
{
    // A field that already ends at the terminator is left alone, so the scan cannot step past the
    // end of the line. With two tabs after a name, the first becomes its terminator and the second
    // is skipped.
    if (isspace((unsigned char) *cp))
        *cp++ = '\0';
    while (isspace((unsigned char) *cp))
        cp++;
    if (*cp == '\0') {
        fprintf(stderr, "%s: line %u: Unexpected end of line after \"%s\".\n", path, lineno, item);
        return nullptr;
    }
    return cp;
}

// One unsigned decimal field; values beyond 32 bits saturate.
static uint32_t sizeField(char*& cp)
{
    char* end;
    // strtoull sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // saturate a good value.
    errno = 0;
    unsigned long long v = strtoull(cp, &end, 10);
    if (end == cp)
        v = 0;
    // strtoull accepts a minus sign and wraps the value, so "-1" also ends up as UINT32_MAX.
    if (errno == ERANGE || v > UINT32_MAX)
        v = UINT32_MAX;
    // Whatever follows the digits up to the next blank is no part of a number.
    while (*end && !isspace((unsigned char) *end))
        end++;
    cp = end;
    return (uint32_t) v;
}

PageInfoArray* PageSizeInfo::readPageInfoFile(const char* path)
{
    PageInfoArray* info = new PageInfoArray;
    FILE* fp = fopen(path, "re");
    if (!fp) {
        // Saved at once, since the strdup calls in builtinDefault may change errno before the
        // warning prints it.
        int e = errno;
        PageInfo pi = builtinDefault();
        // "builtin default" alone reads as a full table: a configured "A4"
        // is then refused, and the reader must know why.
        fprintf(stderr, "Warning, no page size database file \"%s\" (%s): the built-in table holds one page size "
                "only, \"%s\" (%s, %.1f x %.1f mm).\n", path, strerror(e), pi.name, pi.abbr,
                (double) PageSizeInfo::toMM(pi.w), (double) PageSizeInfo::toMM(pi.h));
        info->append(&pi);
        return info;
    }
    char line[1024];
    u_int lineno = 0;
    // A line has to fit in 1023 characters with its newline; the rest of a longer one arrives in
    // the next pass and counts as a line of its own.
    while (fgets(line, sizeof(line), fp)) {
        lineno++;
        // Cutting at '#' removes the newline behind it too, so the newline is looked for only when
        // there is no comment. A last line may have neither.
        char* cp = strchr(line, '#');
        if (!cp)
            cp = strchr(line, '\n');
        if (cp)
            *cp = '\0';
        for (cp = line; isspace((unsigned char) *cp); cp++)
            ;
        if (*cp == '\0')
            continue;
        char* name = cp;
        // Only a tab ends the name, so it may contain spaces; the abbreviation below follows the
        // same rule.
        char* tab = strchr(cp, '\t');
        if (!tab) {
            fprintf(stderr, "%s: line %u: Unexpected end of line after \"%s\".\n", path, lineno, "page size name");
            continue;
        }
        if (!(cp = skipws(tab, path, lineno, "page size name")))
            continue;
        char* abbr = cp;
        tab = strchr(cp, '\t');
        if (!tab) {
            fprintf(stderr, "%s: line %u: Unexpected end of line after \"%s\".\n", path, lineno,
                    "page size abbreviation");
            continue;
        }
        if (!(cp = skipws(tab, path, lineno, "page size abbreviation")))
            continue;
        static const char* items[] = {
            "page width", "page height", "guaranteed page width",
            "guaranteed page height", "top margin",
        };
        uint32_t v[6];
        bool ok = true;
        for (u_int i = 0; i < 6; i++) {
            v[i] = sizeField(cp);
            // The sixth field may end the line, so only the first five need a successor. Testing i
            // first also keeps items, which has five entries, from being read at index 5.
            if (i < 5 && !(cp = skipws(cp, path, lineno, items[i]))) {
                ok = false;
                break;
            }
        }
        if (!ok)
            continue;
        PageInfo pi;
        // Copied only once all six numbers are in, so a rejected line leaves nothing to free. The
        // copies are needed because name and abbr point into the line buffer, which the next fgets
        // overwrites.
        pi.name = strdup(name);
        pi.abbr = strdup(abbr);
        pi.w = v[0];
        pi.h = v[1];
        pi.grw = v[2];
        pi.grh = v[3];
        pi.top = v[4];
        pi.left = v[5];
        info->append(&pi);
    }
    fclose(fp);
    // A file that opens but holds no valid line gives an empty table, not the built-in entry;
    // lookups then return null.
    return info;
}

PageInfoArray* PageSizeInfo::readPageInfoFile()
{
    fxStr path = fxStr::format("%s/%s", PAGESIZES_DIR, PAGESIZES_FILE);
    return readPageInfoFile(path);
}

void PageSizeInfo::freePageInfo(PageInfoArray* info)
{
    if (!info)
        return;
    for (u_int i = 0; i < info->length(); i++) {
        free((*info)[i].name);
        free((*info)[i].abbr);
    }
    delete info;
}

// Does `needle` occur in `hay`, without regard to case?
static bool containsNoCase(const char* hay, const char* needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (strncasecmp(hay, needle, n) == 0)
            return true;
    // Reached with an empty needle only if hay is empty as well; an empty needle counts as found.
    return n == 0;
}

const PageInfo* PageSizeInfo::findByName(const PageInfoArray& db, const char* name)
{
    size_t len = strlen(name);
    // The first entry that passes either test wins, so the order of the file matters: a name
    // containing the text beats an exact abbreviation further down.
    for (u_int i = 0; i < db.length(); i++) {
        const PageInfo& pi = db[i];
        // Only as many characters as the request has are compared, so "na" finds "NA-LET", and an
        // empty request matches the first entry.
        if (strncasecmp(pi.abbr, name, len) == 0)
            return &pi;
        if (containsNoCase(pi.name, name))
            return &pi;
    }
    return nullptr;
}

const PageInfo* PageSizeInfo::getPageInfoByName(const char* name)
{
    return findByName(database(), name);
}

// Millimetres to 1/1200 inch, truncated toward zero. Values outside what a
// page can be (negative, huge, not a number) are kept within a range where
// the distance arithmetic below stays exact.
static long long toUnits(float mm)
{
    // 210 mm gives 9921.26 and becomes 9921. Truncation can lose a unit: 215.9 as a float lies
    // just below that value and gives 10199, not 10200.
    double u = (double) mm * 1200.0 / 25.4;
    // Tested before the limits, since comparisons with NaN are false and converting it to an
    // integer is undefined. The marker lies far outside the clamped range, so findBySize can
    // recognise it.
    if (isnan(u))
        return LLONG_MAX / 4;
    if (u > 1e12)
        u = 1e12;
    if (u < -1e12)
        u = -1e12;
    return (long long) u;
}

const PageInfo* PageSizeInfo::findBySize(const PageInfoArray& db, float widthMM, float lengthMM)
{
    long long w = toUnits(widthMM);
    long long h = toUnits(lengthMM);
    if (w == LLONG_MAX / 4 || h == LLONG_MAX / 4)
        return nullptr;
    const PageInfo* best = nullptr;
    unsigned __int128 bestDist = 0;
    for (u_int i = 0; i < db.length(); i++) {
        // Width is compared with width and height with height; the two are never swapped to try
        // the other orientation.
        const PageInfo& pi = db[i];
        // Differences fit in 64 bits; their squares and sum need 128.
        __int128 dw = (__int128) pi.w - w;
        __int128 dh = (__int128) pi.h - h;
        unsigned __int128 d = (unsigned __int128) (dw * dw) + (unsigned __int128) (dh * dh);
        // The strict comparison keeps the earlier entry on a tie.
        if (!best || d < bestDist) {
            best = &pi;
            bestDist = d;
        }
    }
    // With one side exact, the other may be off by 848 units (719104) but not 849 (720801). Both
    // sides off by 600, half an inch, give 720000 and are just refused.
    if (!best || bestDist > MAX_SIZE_DISTANCE)
        return nullptr;
    return best;
}

// Without an entry matching "default", info stays null and the accessors answer with "" or 0.
PageSizeInfo::PageSizeInfo() : info(getPageInfoByName("default")) {}
PageSizeInfo::PageSizeInfo(const PageInfo& pi) : info(&pi) {}
PageSizeInfo::~PageSizeInfo() {}

PageSizeInfo* PageSizeInfo::getPageSizeByName(const char* name)
{
    const PageInfo* pi = getPageInfoByName(name);
    // The caller owns the new object and releases it with delPageSize; the table entry it points
    // to is not freed with it.
    return pi ? new PageSizeInfo(*pi) : nullptr;
}

PageSizeInfo* PageSizeInfo::getPageSizeBySize(float widthMM, float lengthMM)
{
    const PageInfo* pi = findBySize(database(), widthMM, lengthMM);
    return pi ? new PageSizeInfo(*pi) : nullptr;
}

const char* PageSizeInfo::name() const { return info ? info->name : ""; }
const char* PageSizeInfo::abbrev() const { return info ? info->abbr : ""; }
uint32_t PageSizeInfo::width() const { return info ? info->w : 0; }
uint32_t PageSizeInfo::height() const { return info ? info->h : 0; }
uint32_t PageSizeInfo::grWidth() const { return info ? info->grw : 0; }
uint32_t PageSizeInfo::grHeight() const { return info ? info->grh : 0; }
uint32_t PageSizeInfo::topMargin() const { return info ? info->top : 0; }
uint32_t PageSizeInfo::leftMargin() const { return info ? info->left : 0; }

PageSizeInfoIter::PageSizeInfoIter() : i(0) { (void) PageSizeInfo::database(); }
PageSizeInfoIter::~PageSizeInfoIter() {}
bool PageSizeInfoIter::notDone() const { return i < PageSizeInfo::database().length(); }
void PageSizeInfoIter::operator++() { i++; }
void PageSizeInfoIter::operator++(int) { i++; }
PageSizeInfoIter::operator const PageSizeInfo&()
{
    const PageInfoArray& db = PageSizeInfo::database();
    // The result refers to the iterator's own member, which the next conversion points at another
    // entry, so copy it to keep it. Past the end it stays on the entry last converted.
    if (i < db.length())
        info.info = &db[i];
    return info;
}

PageSizeInfo* getPageSize(const char* name) { return PageSizeInfo::getPageSizeByName(name); }
PageSizeInfo* closestPageSize(float w, float l) { return PageSizeInfo::getPageSizeBySize(w, l); }
void delPageSize(PageSizeInfo* info) { delete info; }
// The lookups above may return null, which delPageSize accepts; this function and those after it
// need a valid object.
const char* getPageName(const PageSizeInfo* info) { return info->name(); }
const char* getPageAbbrev(const PageSizeInfo* info) { return info->abbrev(); }
float getPageWidth(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->width()); }
float getPageHeight(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->height()); }
float getPageGuarWidth(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->grWidth()); }
float getPageGuarHeight(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->grHeight()); }
float getPageTopMargin(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->topMargin()); }
float getPageLeftMargin(const PageSizeInfo* info) { return PageSizeInfo::toMM(info->leftMargin()); }
