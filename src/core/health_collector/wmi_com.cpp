/*
 * Reads the instances of a WMI class through COM and turns the requested properties into plain C++
 * values. Each query sets up COM for its thread, connects to the namespace, runs a SELECT and
 * pulls rows one at a time, passing each property through convert. Small owning wrappers release
 * interfaces, strings and variants on every exit, including exceptions. Most COM failures become a
 * SourceError naming the step and its HRESULT, while absent or unconvertible properties become
 * empty values.
 */
#include <windows.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/health_collector/sources_win32.hpp"

namespace quorvel::health {

namespace {

std::string hr_text(const char* step, HRESULT hr) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s failed: 0x%08lX", step, static_cast<unsigned long>(hr));
  return buf;
}

template <class T>
struct ComPtr {
  // Owns one reference. out() hands the raw slot to a COM call without releasing what is there, so
  // use it only while p is null.
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR b;
  explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {
    if (!b) throw SourceError("out of memory");
  }
  ~Bstr() { SysFreeString(b); }
};

struct Variant {
  VARIANT v;
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
};

// COM for this thread; left as it was when the caller had it in another mode already.
struct ComScope {
  bool owned = false;
  ComScope() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Success includes the case where COM was already running in this mode; that call is counted
    // too and needs its own CoUninitialize.
    if (SUCCEEDED(hr))
      owned = true;
    else if (hr != RPC_E_CHANGED_MODE)
      throw SourceError(hr_text("CoInitializeEx", hr));
    // Process-wide and allowed once; a later call reports RPC_E_TOO_LATE, which is fine.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  }
  ~ComScope() {
    if (owned) CoUninitialize();
  }
};

// 64-bit unsigned values are absent because they arrive as text and are parsed in convert.
bool unsigned_cim(CIMTYPE t) { return t == CIM_UINT8 || t == CIM_UINT16 || t == CIM_UINT32; }

// The variant's type alone does not settle the sign, so the declared CIM type is consulted too.
// Integers of all widths end up as int64, which lets callers handle a single integer type.
WmiValue convert(const VARIANT& v, CIMTYPE cim, const std::string& name) {
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return std::monostate{};
    case VT_BSTR: {
      std::string text = narrow(v.bstrVal ? v.bstrVal : L"");
      // 64-bit integers travel as text.
      if (cim == CIM_UINT64 || cim == CIM_SINT64) {
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(text.c_str(), &end, 10);
        // The number is used only if the whole text parsed and fits: "42" becomes 42, while a
        // uint64 of 18446744073709551615 overflows and is returned as text.
        if (!text.empty() && end && *end == '\0' && errno == 0) return static_cast<std::int64_t>(n);
      }
      return text;
    }
    case VT_BOOL:
      return v.boolVal != VARIANT_FALSE;
    case VT_I1:
      return static_cast<std::int64_t>(v.cVal);
    case VT_UI1:
      return static_cast<std::int64_t>(v.bVal);
    case VT_I2:
      // A uint16 of 65535 arrives as the signed value -1; going through uint16 first restores
      // 65535 before widening.
      return unsigned_cim(cim) ? static_cast<std::int64_t>(static_cast<std::uint16_t>(v.iVal))
                               : static_cast<std::int64_t>(v.iVal);
    case VT_UI2:
      return static_cast<std::int64_t>(v.uiVal);
    case VT_I4:
    case VT_INT:
      // uint32 properties come back as VT_I4: AdapterRAM of 4 GiB - 1 MiB reads as negative.
      if (unsigned_cim(cim) || name == "AdapterRAM")
        return static_cast<std::int64_t>(static_cast<std::uint32_t>(v.lVal));
      return static_cast<std::int64_t>(v.lVal);
    case VT_UI4:
    case VT_UINT:
      return static_cast<std::int64_t>(v.ulVal);
    case VT_I8:
      return static_cast<std::int64_t>(v.llVal);
    case VT_UI8:
      return static_cast<std::int64_t>(v.ullVal);
    case VT_R4:
      return static_cast<double>(v.fltVal);
    case VT_R8:
      return v.dblVal;
    default:
      break;
  }
  if (v.vt & VT_ARRAY) return std::monostate{};
  VARIANT copy;
  VariantInit(&copy);
  // Remaining scalar types are converted to text in a separate variant, leaving the input
  // untouched. If that fails, the value is empty.
  if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BSTR)) &&
      copy.vt == VT_BSTR) {
    std::string text = narrow(copy.bstrVal ? copy.bstrVal : L"");
    VariantClear(&copy);
    return text;
  }
  return std::monostate{};
}

bool valid_identifier(const std::string& s) {
  if (s.empty()) return false;
  // The unsigned char matters: isalnum is undefined for negative values, which non-ASCII bytes can
  // be where char is signed.
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

}  // namespace

std::vector<WmiObject> ComWmi::query(const std::string& ns, const std::string& cls,
                                     const std::vector<std::string>& properties) {
  // Only class names go into the query text.
  if (!valid_identifier(cls)) throw SourceError("not a WMI class name: " + cls);
  // Must be declared before the COM pointers. Locals are destroyed in reverse order, so the
  // interfaces are released before COM is shut down.
  ComScope com;
  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) throw SourceError(hr_text("WbemLocator", hr));
  ComPtr<IWbemServices> services;
  Bstr path(widen(ns.empty() ? "ROOT\\CIMV2" : ns));
  hr = locator->ConnectServer(path.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                              services.out());
  if (FAILED(hr))
    throw SourceError(
        hr_text(("ConnectServer " + (ns.empty() ? std::string("ROOT\\CIMV2") : ns)).c_str(), hr));
  CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  Bstr wql(L"WQL");
  Bstr text(widen("SELECT * FROM " + cls));
  ComPtr<IEnumWbemClassObject> rows;
  // These flags make the call return before the rows are ready, so an error in the query may only
  // show up at Next.
  hr = services->ExecQuery(wql.b, text.b, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                           nullptr, rows.out());
  if (FAILED(hr)) throw SourceError(hr_text(("ExecQuery " + cls).c_str(), hr));
  std::vector<WmiObject> out;
  for (;;) {
    // Declared inside the loop so each row is released before the next is fetched.
    ComPtr<IWbemClassObject> obj;
    ULONG got = 0;
    // A stuck WMI service must not hold the snapshot forever.
    hr = rows->Next(60000, 1, obj.out(), &got);
    // The 60-second limit applies to each row, so a long but steady result can take longer in
    // total.
    if (hr == WBEM_S_TIMEDOUT) throw SourceError("WMI query " + cls + " timed out");
    if (FAILED(hr)) throw SourceError(hr_text(("Next " + cls).c_str(), hr));
    if (got == 0) break;
    WmiObject o;
    for (const auto& name : properties) {
      Variant v;
      CIMTYPE cim = CIM_EMPTY;
      std::wstring wname = widen(name);
      hr = obj->Get(wname.c_str(), 0, &v.v, &cim, nullptr);
      // A property the class does not have is recorded as empty, so the requested name is still a
      // key in props. Any other failure ends the whole query.
      if (hr == static_cast<HRESULT>(WBEM_E_NOT_FOUND)) {
        o.props[name] = std::monostate{};
        continue;
      }
      if (FAILED(hr)) throw SourceError(hr_text(("Get " + name).c_str(), hr));
      o.props[name] = convert(v.v, cim, name);
    }
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace quorvel::health
