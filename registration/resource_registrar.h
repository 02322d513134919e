// Runs one REGISTRY resource of a module file through the script interpreter, supplying the
// replacements it holds. One is made for each resource run and discarded with its map.
#pragma once

#include <windows.h>

#include "registration/replacement_map.h"

namespace jotrelay {

class ResourceRegistrar {
 public:
  ReplacementMap& replacements() { return replacements_; }

  // What the interpreter asks for each %NAME%: the registrar keeps the text; null when unknown.
  const wchar_t* LookupReplacement(const char* name) const { return replacements_.Find(name); }

  [[nodiscard]] HRESULT RegisterFromResource(const wchar_t* file, UINT resourceId, const wchar_t* typeName);
  [[nodiscard]] HRESULT UnregisterFromResource(const wchar_t* file, UINT resourceId, const wchar_t* typeName);
  // Maps the file as data, reads the script resource and runs it. A resource that cannot be
  // found or loaded gives the last error as an HRESULT; the script's own failure is returned as is.
  [[nodiscard]] HRESULT RunResourceScript(const wchar_t* file, UINT resourceId, const char* typeName,
                                          bool registering);

 private:
  ReplacementMap replacements_;
};

}  // namespace jotrelay
