// Placeholder until the delivery pipeline lands: accepts and drops every entry.
#include "cjotrelay.h"

CJotrelay::CJotrelay() = default;
CJotrelay::~CJotrelay() = default;

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntry(BSTR, BSTR, BSTR) { return S_OK; }
