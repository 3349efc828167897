// Empty statistics routines of a client library.
#include "pfstat.h"

// Accepts calls for statistics and does nothing with them: each routine takes an argument list of
// any shape, ignores it and returns at once. No state is kept, so the calls may come in any order
// and number.
void PfStatCreate(...) {}
void PfStatHeader(...) {}
void PfStatBegin(...) {}
void PfStatEnd(...) {}
void PfStatWrite(...) {}
void PfCheckFile(...) {}
void PfStatErr(...) {}
void PfSemBegin(...) {}
void PfSemEnd(...) {}
void PfSemRel(...) {}
void PfSetTcode(...) {}
void PfSetVBTcode(...) {}
void PfSetDyRep(...) {}
void PfSetVBDyRep(...) {}
void PfEnqBegin(...) {}
void PfEnqEnd(...) {}
void PfSetVBHost(...) {}
void PfSetVBStTime(...) {}
void PfNewIntervalLoop(...) {}

// These report 0 without touching their arguments, so output variables passed by pointer keep
// their old contents.
int PfStatInit(...) { return 0; }
int PfGetTab(...) { return 0; }
int PfTabStatOn(...) { return 0; }
int PfResetFile(...) { return 0; }
int PfCall(...) { return 0; }
int PfNewBtcStep(...) { return 0; }
int PfRecCreate(...) { return 0; }
int PfRecInsert(...) { return 0; }
int PfRecGet(...) { return 0; }
int PfRecClose(...) { return 0; }
int PfRecDelete(...) { return 0; }
int PfRecLen(...) { return 0; }
int PfOpenInterval(...) { return 0; }
int PfOpenInterval2(...) { return 0; }
int PfCloseInterval(...) { return 0; }
int PfCloseInterval2(...) { return 0; }
int PfCloseIntervalClass(...) { return 0; }
int PfAddInterval(...) { return 0; }
int PfCalcDollars(...) { return 0; }
int PfRegisterHook(...) { return 0; }

// Unlike the group above, the two record queries answer -1.
int PfGetActDiaRec(...) { return -1; }
int PfGetLastDiaRec(...) { return -1; }
// Points to a string literal, so the result is not null and must not be freed or changed.
const char* PfHookEventText(...) { return ""; }
