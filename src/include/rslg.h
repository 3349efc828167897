// System log and statistics records of an application server, which this
// library does not have: the routines keep their names and return values
// and do nothing else. The monitoring callback is the one exception.
#pragma once

typedef void (*RSLG_MONI_FN)(void* a, void* b, void* c, void* d);

int AlRslgSupplyFunct(RSLG_MONI_FN fn);
int RslgMoniReport(void* a, void* b, void* c, void* d);

void rslginit(...);
void rslgwrc_reset_cache(...);
void rslgwss_stop_sending(...);
void rslgwsm_stop_mailing(...);
void rslgwri2(...);
void rslgwrup(...);
void rslgwdd_daemon_down(...);
void rslgwdp_daemon_problem(...);
void rslgwren(...);
void rslgtstamp(...);
void rslgtdadd(...);
void rslgtsub(...);
void rslgtdbh_dura_by_hours(...);
void rslgtdd_dura_by_days(...);
void rslgwparams(...);
void rslgw1param(...);
void rslgwra_assert_failed(...);
void rslgwsnap(...);
int rslgnf_number_of_files(...);
int rslgnp_no_problem(...);
int rslgshmptr(...);
