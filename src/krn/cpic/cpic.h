// The CPI-C interface of the library in one header: conversations through
// the SAP gateway (start, characteristics, send and receive, vector send,
// cancel), registered server programs, SNC queries, time-outs and handles,
// error texts and trace control.
#ifndef CPIC_H
#define CPIC_H

#include "cpicappc.h"
#include "cpiccanc.h"
#include "cpicchar.h"
#include "cpicconv.h"
#include "cpicdata.h"
#include "cpicerr.h"
#include "cpicglob.h"
#include "cpicinit.h"
#include "cpicreg.h"
#include "cpicsnc.h"
#include "cpicsupp.h"
#include "cpicvinit.h"
#include "cpicvsend.h"
#include "cpictrc.h"

#endif
