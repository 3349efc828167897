// Statistics records of an application server, which this library does not
// keep: the routines keep their names and fixed return values.
#pragma once

void PfStatCreate(...);
void PfStatHeader(...);
void PfStatBegin(...);
void PfStatEnd(...);
void PfStatWrite(...);
void PfCheckFile(...);
void PfStatErr(...);
void PfSemBegin(...);
void PfSemEnd(...);
void PfSemRel(...);
void PfSetTcode(...);
void PfSetVBTcode(...);
void PfSetDyRep(...);
void PfSetVBDyRep(...);
void PfEnqBegin(...);
void PfEnqEnd(...);
void PfSetVBHost(...);
void PfSetVBStTime(...);
void PfNewIntervalLoop(...);

int PfStatInit(...);
int PfGetTab(...);
int PfTabStatOn(...);
int PfResetFile(...);
int PfCall(...);
int PfNewBtcStep(...);
int PfRecCreate(...);
int PfRecInsert(...);
int PfRecGet(...);
int PfRecClose(...);
int PfRecDelete(...);
int PfRecLen(...);
int PfOpenInterval(...);
int PfOpenInterval2(...);
int PfCloseInterval(...);
int PfCloseInterval2(...);
int PfCloseIntervalClass(...);
int PfAddInterval(...);
int PfCalcDollars(...);
int PfRegisterHook(...);

int PfGetActDiaRec(...);  // -1: no dialog statistics record
int PfGetLastDiaRec(...); // -1
const char* PfHookEventText(...); // ""
