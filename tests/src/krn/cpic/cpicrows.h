// The expected rows of the CPI-C name, text and layout tables, committed as
// test data in cpicrows.tsv beside this file (its header describes the
// kinds of rows): the expectations of the table tests.
#ifndef TESTS_CPICROWS_H
#define TESTS_CPICROWS_H

#include <fstream>
#include <map>
#include <string>
#include <vector>

typedef std::vector<std::string> CpicRow;  // the fields after the kind

// All rows of one kind, in file order.
inline std::vector<CpicRow> CpicRows(const std::string &kind)
{
    static std::multimap<std::string, CpicRow> all;
    static std::vector<std::string> order;
    if (all.empty()) {
        std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/tests/src/krn/cpic/cpicrows.tsv");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            CpicRow fields;
            size_t start = 0;
            for (;;) {
                size_t tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos)
                    break;
                start = tab + 1;
            }
            std::string k = fields[0];
            fields.erase(fields.begin());
            all.emplace(k, fields);
        }
    }
    std::vector<CpicRow> out;
    auto range = all.equal_range(kind);
    for (auto it = range.first; it != range.second; ++it)
        out.push_back(it->second);
    return out;
}

#endif
