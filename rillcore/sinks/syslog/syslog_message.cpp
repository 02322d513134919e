#include "rillcore/sinks/syslog/syslog_message.h"

#include <string.h>

#include "rillcore/text/header_token.h"
#include "rillcore/text/text_encoding.h"
#include "rillcore/text/timestamp.h"

namespace jotrelay {

namespace {

const char kBom[] = "\xEF\xBB\xBF";

}  // namespace

HRESULT AppendSyslogMessage(ByteBuffer& out, const SyslogHeader& header, const Entry& entry, bool* truncated) {
  *truncated = false;
  const DWORD start = out.size();
  char stamp[25];
  FormatTimestamp(entry.time, stamp);
  // "<PRI>1 TIMESTAMP ": PRI is at most 191.
  char head[40];
  int headLength = 0;
  head[headLength++] = '<';
  if (header.priority >= 100) head[headLength++] = static_cast<char>('0' + header.priority / 100);
  if (header.priority >= 10) head[headLength++] = static_cast<char>('0' + header.priority / 10 % 10);
  head[headLength++] = static_cast<char>('0' + header.priority % 10);
  memcpy(head + headLength, ">1 ", 3);
  headLength += 3;
  memcpy(head + headLength, stamp, 24);
  headLength += 24;
  head[headLength++] = ' ';
  const bool asMsgId = entry.hasDetail && IsHeaderToken(entry.detail, entry.detailLength, 32);
  if (!out.Append(head, static_cast<DWORD>(headLength)) || !out.Append(header.hostname) || !out.AppendByte(' ') ||
      !out.Append(header.appName) || !out.AppendByte(' ') || !out.Append(header.procId) || !out.AppendByte(' ')) {
    return E_OUTOFMEMORY;
  }
  if (asMsgId) {
    if (!out.Append(entry.detail, entry.detailLength) || !out.Append(" -", 2)) return E_OUTOFMEMORY;
  } else if (!entry.hasDetail || entry.detailLength == 0) {
    if (!out.Append("- -", 3)) return E_OUTOFMEMORY;
  } else {
    if (!out.Append("- [", 3) || !out.Append(header.sdId) || !out.Append(" detail=\"", 9)) return E_OUTOFMEMORY;
    const DWORD valueStart = out.size();
    if (!AppendUtf8(out, entry.detail, entry.detailLength, Escaping::kParamValue)) return E_OUTOFMEMORY;
    // The closing '"]' must fit too; cut the value so the element stays well formed.
    const DWORD budget = header.maxMessage > valueStart - start + 2 ? header.maxMessage - (valueStart - start) - 2 : 0;
    const DWORD valueLength = out.size() - valueStart;
    if (valueLength > budget) {
      const char* value = out.data() + valueStart;
      DWORD cut = Utf8PrefixLength(value, valueLength, budget);
      DWORD slashes = 0;
      while (slashes < cut && value[cut - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) --cut;  // do not leave half of an escape pair
      out.resize_down(valueStart + cut);
      *truncated = true;
    }
    if (!out.Append("\"]", 2)) return E_OUTOFMEMORY;
  }
  if (entry.payloadLength == 0) return S_OK;
  const DWORD messageStart = out.size();
  if (!out.AppendByte(' ') || !out.Append(kBom, 3) ||
      !AppendUtf8(out, entry.payload, entry.payloadLength, Escaping::kNone)) {
    return E_OUTOFMEMORY;
  }
  if (out.size() - start > header.maxMessage) {
    *truncated = true;
    const DWORD bodyStart = messageStart + 4;
    const DWORD room = start + header.maxMessage > bodyStart ? start + header.maxMessage - bodyStart : 0;
    if (room == 0) {
      out.resize_down(messageStart);
    } else {
      out.resize_down(bodyStart + Utf8PrefixLength(out.data() + bodyStart, out.size() - bodyStart, room));
    }
  }
  return S_OK;
}

HRESULT AppendSyslogMessage(ByteBuffer& out, const SyslogHeader& header, const Entry& entry,
                            SinkCounters& counters) {
  bool truncated = false;
  if (FAILED(AppendSyslogMessage(out, header, entry, &truncated))) {
    ++counters.refused;
    return E_OUTOFMEMORY;
  }
  if (truncated) ++counters.truncated;
  return S_OK;
}

}  // namespace jotrelay
