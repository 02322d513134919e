/* Jotrelay client header: the IJotrelay interface and the identifiers of the Jotrelay server.
 *
 * Include it after <windows.h> (and <ole2.h> or <objbase.h>). C and C++ clients alike:
 *
 *   IJotrelay* relay = NULL;
 *   HRESULT hr = CoCreateInstance(&CLSID_Jotrelay, NULL, CLSCTX_LOCAL_SERVER, &IID_IJotrelay, (void**)&relay);
 *
 * SubmitLogEntry returns as soon as the entry is queued; the server delivers entries in the order
 * it received them. Each argument may be NULL. */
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
/* {6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}: the type library, version 1.0 */
static const GUID LIBID_JotrelayLib =
    {0x6E1F0B3A, 0x94C2, 0x4D57, {0x8A, 0x1E, 0x5B, 0x7C, 0x2D, 0x90, 0xF3, 0xA6}};

#ifdef __cplusplus

struct IJotrelay : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IJotrelay, 0xC3F7A915, 0x2D64, 0x4E8B, 0xB0, 0xA2, 0x7D, 0x91, 0xE4, 0xF6, 0x5C, 0x38)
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

#endif /* __cplusplus */

#endif /* JOTRELAY_H_ */
