// The CPI-C layer and the SNC layer in one program, their headers in one
// file: what protecting CPI-C conversations with SNC needs. The SNC header
// comes first on purpose: in that order a success macro of SNC's would
// rewrite the CPI-C return-code enumerator of the same name.
#include "snc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cpic.h"
#include "cpicerr.h"

namespace {

TEST(CpicSncLink, BothLayersInOneProgramKeepTheirOwnState)
{
    // Each layer's start-up flag is its own: starting and ending SNC leaves
    // the CPI-C layer's checks as they were, and SNC's codes mean what they
    // mean beside the CPI-C codes.
    static_assert(SAP_O_K == 0, "the CPI-C success code");
    SncDone();  // whatever an earlier test of this program left
    EXPECT_EQ(STSncCheckMode(1), 0);
    EXPECT_EQ(STSncCheckQOP(9), 0);
    EXPECT_EQ(STSncCheckQOP(4), CM_PARAMETER_ERROR);

    unsetenv("SNC_LIB");
    setenv("snc_enable", "0", 1);  // switched off on purpose: no library is loaded
    unsigned char avail = 1;
    EXPECT_EQ(SncInit(3, nullptr, &avail), SAP_O_K);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(SncInit(3, nullptr, &avail), SAP_O_K);  // SNC knows it has started
    EXPECT_STREQ(SncErrorName(SAP_O_K), "SAP_O_K");
    EXPECT_STREQ(SncErrorName(SNCERR_INIT_FIRST), "SNCERR_INIT_FIRST");
    EXPECT_EQ(SncDone(), SAP_O_K);
    EXPECT_EQ(SncDone(), SNCERR_INIT_FIRST);
    unsetenv("snc_enable");

    EXPECT_EQ(STSncCheckMode(2), 0);
}

}  // namespace
