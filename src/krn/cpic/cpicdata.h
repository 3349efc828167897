// Sending, receiving and ending conversations: the calls that carry the
// whole RFC traffic of both roads.
//
// Flow control: five sends go to the gateway without waiting, the sixth
// waits for its acknowledgement. Buffering: the first send after a receive
// is held in the conversation buffer and goes out with the next operation
// (with a receive as one combined request). Time-outs: a call that runs out
// of time returns 10001 and is called again; it then only waits, its
// request being with the gateway already.
#ifndef CPICDATA_H
#define CPICDATA_H

#include "cpicconv.h"

// Buffering states.
enum {
    CPIC_BUF_OFF = 0,
    CPIC_BUF_ARMED = 1,       // the next send is held
    CPIC_BUF_OFF_AGAIN = 2,   // the held data went out with a send; the rest goes directly
    CPIC_BUF_SENDING = 3,     // the held data are being sent by a send or a receive
    CPIC_BUF_FLUSHING = 4,    // the held data are being sent by a flush or a deallocation
    CPIC_BUF_HELD = 5,        // one send is held
};

// Receive results.
enum { CM_NO_DATA_RECEIVED = 0, CM_DATA_RECEIVED = 1, CM_COMPLETE_DATA_RECEIVED = 2, CM_INCOMPLETE_DATA_RECEIVED = 3 };
enum {
    CM_NO_STATUS_RECEIVED = 0,
    CM_SEND_RECEIVED = 1,
    CM_CONFIRM_RECEIVED = 2,
    CM_CONFIRM_SEND_RECEIVED = 3,
    CM_CONFIRM_DEALLOC_RECEIVED = 4,
};
enum { CM_REQ_TO_SEND_NOT_RECEIVED = 0, CM_REQ_TO_SEND_RECEIVED = 1 };

CM_RETURN_CODE STSEND(const unsigned char *convId, const void *data, int *length, int *rtsReceived,
                      CM_RETURN_CODE *rc);
CM_RETURN_CODE STRCV(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                     int *receivedLength, int *statusReceived, int *rtsReceived, CM_RETURN_CODE *rc);
// With a nonzero noRequest no RECEIVE goes to the gateway: the call only
// reads what the gateway sends, and a time-out is no interrupted call.
CM_RETURN_CODE STRCV2(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                      int *receivedLength, int *statusReceived, int *rtsReceived, int noRequest,
                      CM_RETURN_CODE *rc);
CM_RETURN_CODE STRCVI(const unsigned char *convId, void *buffer, int requestedLength, int *dataReceived,
                      int *receivedLength, int *statusReceived, int *rtsReceived, int noRequest,
                      CM_RETURN_CODE *rc);
CM_RETURN_CODE STFLUS(const unsigned char *convId, CM_RETURN_CODE *rc);
CM_RETURN_CODE STSYNC(const unsigned char *convId, CM_RETURN_CODE *rc);
CM_RETURN_CODE STDEAL(const unsigned char *convId, CM_RETURN_CODE *rc);

// The synchronisation of a found record (STSYNC without lookup and check).
CM_RETURN_CODE STISync(CPIC_CONVERSATION *conv, const char *function, CM_RETURN_CODE *rc);
// Reads the answer of a receive, or of a send combined with one, into dest
// (wanted bytes at most): CM_OK with *rc the gateway's 0 or 18 (the send
// count cleared, the ConnIdx taken); otherwise the code to return: 10001
// after a time-out (counted with funcNo as the interrupted call unless
// noCount), 20 after a read failure, or the gateway's other code, the
// record released for those that end the conversation. Any answer read
// clears the time-out count and the interrupted function. A wait time of 0
// does not read on the first call.
CM_RETURN_CODE STIReadReceiveAnswer(CPIC_CONVERSATION *conv, const char *function, unsigned char funcNo,
                                    void *dest, int wanted, int *received, bool noCount, CM_RETURN_CODE *rc);
// Unwraps an SNC answer that was read to the data position (received bytes
// with the header) into the record's rest of unwrapped data, with the
// answer's receive results: 0, or the code that ended the conversation
// (its reason sent to the gateway, the record released).
CM_RETURN_CODE STISncTakeAnswer(CPIC_CONVERSATION *conv, const unsigned char *convId, int received,
                                const char *function, CM_RETURN_CODE *rc);
// Hands out the record's rest of unwrapped data: at most the requested
// length, CM_INCOMPLETE_DATA_RECEIVED while more remains, else the
// answer's own results.
void STISncHandOut(CPIC_CONVERSATION *conv, void *buffer, int requested, int *dataReceived, int *receivedLength,
                   int *statusReceived, int *rts, CM_RETURN_CODE *rc);
// The codes that end a conversation from the gateway's side.
bool STIEndsConversation(CM_RETURN_CODE code);

#endif
