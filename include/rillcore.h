/* The delivery library's interface: what the Jotrelay server calls to hand over one log entry.
 *
 * rillcore.dll exports RillObtain under that plain name. A helper carries one entry: the caller
 * calls TakePayload, TakeDestination and TakeDetail (each only if everything before succeeded),
 * then always Finish and Release when a helper pointer was written, even after a failure.
 * All calls come from one thread that has not initialised COM. The strings are only read during
 * each call. Strings are narrow, in the process's ANSI code page; any of them may be NULL
 * (a NULL payload comes with length 0). */
#ifndef RILLCORE_H_
#define RILLCORE_H_

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DeliveryHelper DeliveryHelper;

/* Nine operations, in this order; every one takes the helper first and uses __stdcall. */
typedef struct DeliveryHelperVtbl {
  HRESULT(WINAPI* QueryInterface)(DeliveryHelper* helper, REFIID iid, void** out); /* slot 0 */
  ULONG(WINAPI* AddRef)(DeliveryHelper* helper);                                   /* slot 1 */
  ULONG(WINAPI* Release)(DeliveryHelper* helper);                                  /* slot 2 */
  HRESULT(WINAPI* TakeDestination)(DeliveryHelper* helper, const char* destination); /* slot 3 */
  HRESULT(WINAPI* Reserved4)(DeliveryHelper* helper); /* slot 4: never called by the server */
  HRESULT(WINAPI* Reserved5)(DeliveryHelper* helper); /* slot 5: never called by the server */
  HRESULT(WINAPI* Finish)(DeliveryHelper* helper);    /* slot 6: sends the entry */
  HRESULT(WINAPI* TakePayload)(DeliveryHelper* helper, const char* payload, ULONG length); /* slot 7 */
  HRESULT(WINAPI* TakeDetail)(DeliveryHelper* helper, const char* detail);  /* slot 8 */
} DeliveryHelperVtbl;

struct DeliveryHelper {
  const DeliveryHelperVtbl* lpVtbl;
};

/* On success *helper holds a new helper with one reference for the caller. On failure the caller
 * still finishes and releases whatever non-NULL pointer was written. */
HRESULT WINAPI RillObtain(const char* destination, DeliveryHelper** helper);

/* Optional export, looked up by name (a library without it is still a valid rillcore.dll): the
 * server reports how many submissions it has refused since it started because its queue was
 * full. Called on the delivery thread, between entries, whenever the figure has changed. */
typedef HRESULT(WINAPI* RillNoteRefusedSubmissionsRoutine)(ULONG refusedSinceStart);
HRESULT WINAPI RillNoteRefusedSubmissions(ULONG refusedSinceStart);

/* Optional export, looked up by name like the one above: the server's queue has drained and it
 * is about to end or unload the library. The library's sending threads send what they can in
 * about half of timeoutMs, hand what memory still holds to the spool, and end; the call returns
 * within timeoutMs and a little more. Called on the delivery thread, after its last entry. A
 * later entry starts the library's sending again. A delivery thread the server starts meanwhile
 * may call in while it runs: the library takes its own lock for each call. */
typedef HRESULT(WINAPI* RillShutdownRoutine)(ULONG timeoutMs);
HRESULT WINAPI RillShutdown(ULONG timeoutMs);

/* Optional export, looked up by name: how many entries this server run took from the journal of
 * an earlier run (which ended before the library had taken them) and queued again. Called on the
 * delivery thread, between entries, whenever the figure has changed. */
typedef HRESULT(WINAPI* RillNoteReplayedEntriesRoutine)(ULONG replayedSinceStart);
HRESULT WINAPI RillNoteReplayedEntries(ULONG replayedSinceStart);

#ifdef __cplusplus
}
static_assert(sizeof(DeliveryHelperVtbl) == 9 * sizeof(void*), "nine slots");
#endif

#endif /* RILLCORE_H_ */
