// Page-size database: named paper sizes in 1/1200 inch, read once from
// /etc/tarvex/pagesizes (or one built-in entry), looked up by name or size.
#ifndef TARVEX_PAGESIZE_H
#define TARVEX_PAGESIZE_H

#include "array.h"
#include "str.h"

#include <stdint.h>

// One entry; the texts are owned by the entry and live as long as the
// database that holds it.
struct PageInfo {
    char* name;         // full name
    char* abbr;         // abbreviation
    uint32_t w, h;      // page width and height
    uint32_t grw, grh;  // guaranteed (printable) width and height
    uint32_t top;       // top margin
    uint32_t left;      // left margin
};

// Entries held as plain bytes: copying an entry copies its text pointers.
class PageInfoArray : public fxTypedArray<PageInfoArray, PageInfo, fxElements::Bytes> {
public:
    using fxTypedArray::fxTypedArray;
    const char* className() const override { return "PageInfoArray"; }
};

class PageSizeInfo {
public:
    PageSizeInfo();                     // the entry named "default", if any
    PageSizeInfo(const PageInfo&);
    virtual ~PageSizeInfo();

    // Caller owns the handle; null when nothing matches.
    static PageSizeInfo* getPageSizeByName(const char* name);
    static PageSizeInfo* getPageSizeBySize(float widthMM, float lengthMM);

    // Reads a database file; a file that does not open gives the built-in
    // entry (with a warning). The caller owns the result (freePageInfo).
    static PageInfoArray* readPageInfoFile(const char* path);
    static PageInfoArray* readPageInfoFile();
    static void freePageInfo(PageInfoArray* info);
    // Lookups over one database; null when nothing matches.
    static const PageInfo* getPageInfoByName(const char* name);
    static const PageInfo* findByName(const PageInfoArray& db, const char* name);
    static const PageInfo* findBySize(const PageInfoArray& db, float widthMM, float lengthMM);

    // The process-wide database, read on first use.
    static const PageInfoArray& database();
    // Replaces the process-wide database by the contents of `path` (used by
    // tests and tools before any handle exists).
    static void useDatabaseFile(const char* path);

    bool isValid() const { return info != nullptr; }
    const char* name() const;
    const char* abbrev() const;
    uint32_t width() const;
    uint32_t height() const;
    uint32_t grWidth() const;
    uint32_t grHeight() const;
    uint32_t topMargin() const;
    uint32_t leftMargin() const;

    static float toMM(uint32_t units) { return (float) units / 1200.f * 25.4f; }

protected:
    const PageInfo* info;
    friend class PageSizeInfoIter;

    static char* skipws(char* cp, const char* path, u_int lineno, const char* item);
};

class PageSizeInfoIter {
public:
    PageSizeInfoIter();
    ~PageSizeInfoIter();
    bool notDone() const;
    void operator++();
    void operator++(int);
    operator const PageSizeInfo&();
private:
    PageSizeInfo info;
    u_int i;
};

// Plain-function interface; handles come from getPageSize/closestPageSize.
PageSizeInfo* getPageSize(const char* name);
PageSizeInfo* closestPageSize(float widthMM, float lengthMM);
void delPageSize(PageSizeInfo* info);
const char* getPageName(const PageSizeInfo* info);
const char* getPageAbbrev(const PageSizeInfo* info);
float getPageWidth(const PageSizeInfo* info);
float getPageHeight(const PageSizeInfo* info);
float getPageGuarWidth(const PageSizeInfo* info);
float getPageGuarHeight(const PageSizeInfo* info);
float getPageTopMargin(const PageSizeInfo* info);
float getPageLeftMargin(const PageSizeInfo* info);

#endif
