// Empty system-log routines of a client library; only the monitoring
// callback is kept.
#include "rslg.h"

namespace {
// Keeps one callback for the whole process: AlRslgSupplyFunct stores it, a null pointer removes
// it, and RslgMoniReport passes its four pointers on to it.
RSLG_MONI_FN moni_fn = nullptr;
}

int AlRslgSupplyFunct(RSLG_MONI_FN fn)
{
    moni_fn = fn;
    return 0;
}

int RslgMoniReport(void* a, void* b, void* c, void* d)
{
    // With no callback installed the report is dropped, and the caller still gets 0.
    if (moni_fn)
        moni_fn(a, b, c, d);
    return 0;
}

void rslginit(...) {}
void rslgwrc_reset_cache(...) {}
void rslgwss_stop_sending(...) {}
void rslgwsm_stop_mailing(...) {}
void rslgwri2(...) {}
void rslgwrup(...) {}
void rslgwdd_daemon_down(...) {}
void rslgwdp_daemon_problem(...) {}
void rslgwren(...) {}
void rslgtstamp(...) {}
void rslgtdadd(...) {}
void rslgtsub(...) {}
void rslgtdbh_dura_by_hours(...) {}
void rslgtdd_dura_by_days(...) {}
void rslgwparams(...) {}
void rslgw1param(...) {}
void rslgwra_assert_failed(...) {}
void rslgwsnap(...) {}
int rslgnf_number_of_files(...) { return 0; }
int rslgnp_no_problem(...) { return 0; }
int rslgshmptr(...) { return 0; }
