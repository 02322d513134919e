/* Jotrelay client header: the IJotrelay interface and the identifiers of the Jotrelay server.
 *
 * Include it after <windows.h> (and <ole2.h> or <objbase.h>). C and C++ clients alike:
 *
 *   IJotrelay* relay = NULL;
 *   HRESULT hr = CoCreateInstance(&CLSID_Jotrelay, NULL, CLSCTX_LOCAL_SERVER, &IID_IJotrelay, (void**)&relay);
 *
 * SubmitLogEntry returns as soon as the entry is queued; the server delivers entries in the order
 * it received them. Each argument may be NULL.
 *
 * Retries. The server ends a few seconds after its last client has gone. A client that reaches
 * it in the moment it ends gets a transient failure; the same call a little later (a few hundred
 * milliseconds, a few times) finds a running server or starts a fresh one.
 * - CoCreateInstance: worth a retry on CO_E_SERVER_STOPPING (0x80004018), RPC_E_DISCONNECTED
 *   (0x80010108), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) (0x800706BA),
 *   HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF) (0x800706B5), HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)
 *   (0x800706BE) and E_FAIL (0x80004005). Not on REGDB_E_CLASSNOTREG: the server is not
 *   registered.
 * - SubmitLogEntry: on CO_E_SERVER_STOPPING, RPC_E_DISCONNECTED, 0x800706BA and 0x800706B5 the
 *   call never reached the server and the entry was not queued: release the pointer, create the
 *   object again and submit the same entry. 0x800706BE (RPC_S_CALL_FAILED) is not safe to retry:
 *   the entry may have been queued before the reply was lost, and a retry could deliver it twice.
 *   E_OUTOFMEMORY and E_UNEXPECTED come from the server itself.
 *
 * HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) (0x80070718) from SubmitLogEntry means "queue full,
 * try later": the entry would take the server's queued text past its bound (QueueLimitMB under
 * HKEY_LOCAL_MACHINE\SOFTWARE\Jotrelay, 64 MiB by default). Nothing was queued; the call
 * returned at once. */
#ifndef JOTRELAY_H_
#define JOTRELAY_H_

#include <windows.h>
#include <ole2.h>

/* {5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}, ProgID "Jotrelay.Jotrelay.1" */
static const CLSID CLSID_Jotrelay =
    {0x5D2B9C40, 0x1E7A, 0x4F63, {0xA8, 0xD1, 0x3C, 0x6E, 0x0B, 0x9F, 0x24, 0x71}};
/* {C3F7A915-2D64-4E8B-B0A2-7D91E4F65C38} */
static const IID IID_IJotrelay =
    {0xC3F7A915, 0x2D64, 0x4E8B, {0xB0, 0xA2, 0x7D, 0x91, 0xE4, 0xF6, 0x5C, 0x38}};
/* {9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}: the server's application identifier */
static const GUID APPID_Jotrelay =
    {0x9A41E6C2, 0x7B35, 0x4D08, {0x96, 0xF2, 0xE1, 0x5C, 0x38, 0xA0, 0xD7, 0xB4}};
/* {2767B2AB-642C-45B1-BD1C-6DBC590B8A66}, ProgID "Jotrelay.Scripting.1": the class for late-bound
 * callers (scripts), which answers IJotrelayScripting and IDispatch */
static const CLSID CLSID_JotrelayScripting =
    {0x2767B2AB, 0x642C, 0x45B1, {0xBD, 0x1C, 0x6D, 0xBC, 0x59, 0x0B, 0x8A, 0x66}};
/* {ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}: dual, derived from IDispatch */
static const IID IID_IJotrelayScripting =
    {0xED4FB110, 0x7834, 0x4CE8, {0x8B, 0xD0, 0x26, 0xC1, 0xE6, 0xD9, 0x4D, 0xF6}};
/* {6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}: the type library, version 1.0 */
static const GUID LIBID_JotrelayLib =
    {0x6E1F0B3A, 0x94C2, 0x4D57, {0x8A, 0x1E, 0x5B, 0x7C, 0x2D, 0x90, 0xF3, 0xA6}};

#ifdef __cplusplus

struct IJotrelay : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) = 0;
};

/* The same operation for callers that bind late; its dispatch identifier is 1. */
struct IJotrelayScripting : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IJotrelay, 0xC3F7A915, 0x2D64, 0x4E8B, 0xB0, 0xA2, 0x7D, 0x91, 0xE4, 0xF6, 0x5C, 0x38)
__CRT_UUID_DECL(IJotrelayScripting, 0xED4FB110, 0x7834, 0x4CE8, 0x8B, 0xD0, 0x26, 0xC1, 0xE6, 0xD9, 0x4D, 0xF6)
#endif

#else /* C */

typedef struct IJotrelay IJotrelay;
typedef struct IJotrelayVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(IJotrelay* self, REFIID iid, void** out);
  ULONG(STDMETHODCALLTYPE* AddRef)(IJotrelay* self);
  ULONG(STDMETHODCALLTYPE* Release)(IJotrelay* self);
  HRESULT(STDMETHODCALLTYPE* SubmitLogEntry)(IJotrelay* self, BSTR destination, BSTR detail, BSTR payload);
} IJotrelayVtbl;
struct IJotrelay {
  const IJotrelayVtbl* lpVtbl;
};

typedef struct IJotrelayScripting IJotrelayScripting;
typedef struct IJotrelayScriptingVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(IJotrelayScripting* self, REFIID iid, void** out);
  ULONG(STDMETHODCALLTYPE* AddRef)(IJotrelayScripting* self);
  ULONG(STDMETHODCALLTYPE* Release)(IJotrelayScripting* self);
  HRESULT(STDMETHODCALLTYPE* GetTypeInfoCount)(IJotrelayScripting* self, UINT* count);
  HRESULT(STDMETHODCALLTYPE* GetTypeInfo)(IJotrelayScripting* self, UINT index, LCID lcid, ITypeInfo** out);
  HRESULT(STDMETHODCALLTYPE* GetIDsOfNames)(IJotrelayScripting* self, REFIID iid, LPOLESTR* names, UINT count,
                                            LCID lcid, DISPID* dispIds);
  HRESULT(STDMETHODCALLTYPE* Invoke)(IJotrelayScripting* self, DISPID dispId, REFIID iid, LCID lcid, WORD flags,
                                     DISPPARAMS* parameters, VARIANT* result, EXCEPINFO* exceptionInfo,
                                     UINT* argumentError);
  HRESULT(STDMETHODCALLTYPE* SubmitLogEntry)(IJotrelayScripting* self, BSTR destination, BSTR detail, BSTR payload);
} IJotrelayScriptingVtbl;
struct IJotrelayScripting {
  const IJotrelayScriptingVtbl* lpVtbl;
};

#endif /* __cplusplus */

#endif /* JOTRELAY_H_ */
