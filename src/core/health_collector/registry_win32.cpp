/*
 * Reads the Windows registry through the RegistryKey interface, converting between UTF-8 names and
 * the wide-character API. Win32Registry::open yields a Key that owns its handle, and open_subkey
 * yields further Keys with handles of their own. Failed API calls become SourceError with the
 * key's path in the text, which the probes catch to keep their defaults. Enumeration goes by
 * index: take subkey_count first, then ask for names from 0 up to one below it.
 */
#include <windows.h>

#include <cstdio>

#include "core/health_collector/sources_win32.hpp"
#include "core/platform/win32_error.hpp"

namespace quorvel::health {

namespace {

std::string err_text(const std::string& what, LSTATUS rc) {
  return what + ": " + platform::win32_error_text(static_cast<DWORD>(rc));
}

// Read-only, and tied to the 64-bit view even in a 32-bit process. That is why 32-bit software has
// to be reached through an explicit WOW6432Node path.
constexpr REGSAM ACCESS = KEY_READ | KEY_WOW64_64KEY;

// Owns the handle and closes it on destruction. A copy would close the same handle twice, so pass
// Keys by unique_ptr.
class Key : public RegistryKey {
 public:
  Key(HKEY h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Key() override { RegCloseKey(h_); }

  RegValue value(const std::string& name) override {
    std::wstring wname = widen(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(h_, wname.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data;
    // The value can grow between asking for its size and reading it. ERROR_MORE_DATA then brings
    // the new size and another try; the sixth such failure gives up.
    for (int tries = 0; rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA; ++tries) {
      // Two spare characters keep the buffer from being empty for a zero-length value.
      data.resize(size + sizeof(wchar_t) * 2);
      DWORD got = size;
      rc = RegQueryValueExW(h_, wname.c_str(), nullptr, &type, data.data(), &got);
      if (rc == ERROR_SUCCESS) {
        size = got;
        break;
      }
      if (rc != ERROR_MORE_DATA || tries > 4) break;
      size = got;
    }
    if (rc != ERROR_SUCCESS) throw SourceError(err_text(path_ + "\\" + name, rc));
    RegValue v;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        v.type = type == REG_SZ ? RegValue::Type::String : RegValue::Type::ExpandString;
        // Stored strings may or may not include terminators, so trailing ones are stripped. The
        // size is in bytes and is halved to count characters.
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        v.text = narrow(text);
        break;
      }
      case REG_DWORD:
        v.type = RegValue::Type::Dword;
        // Shorter data is not read, which avoids running past what was stored.
        if (size >= 4) v.number = *reinterpret_cast<const DWORD*>(data.data());
        break;
      case REG_QWORD:
        v.type = RegValue::Type::Qword;
        if (size >= 8) v.number = *reinterpret_cast<const unsigned long long*>(data.data());
        break;
      default:
        v.type = RegValue::Type::Other;
    }
    return v;
  }

  int subkey_count() override {
    DWORD n = 0;
    LSTATUS rc = RegQueryInfoKeyW(h_, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) throw SourceError(err_text(path_, rc));
    return static_cast<int>(n);
  }

  std::string subkey_name(int index) override {
    // Key names have at most 255 characters, plus the terminator.
    wchar_t name[256];
    // Goes in as the buffer size and comes back as the length without the terminator.
    DWORD len = 256;
    LSTATUS rc = RegEnumKeyExW(h_, static_cast<DWORD>(index), name, &len, nullptr, nullptr, nullptr,
                               nullptr);
    if (rc != ERROR_SUCCESS)
      throw SourceError(err_text(path_ + " subkey " + std::to_string(index), rc));
    return narrow(std::wstring(name, len));
  }

  std::unique_ptr<RegistryKey> open_subkey(const std::string& name) override {
    HKEY sub = nullptr;
    // The same access flags as the parent keep the child in the same registry view.
    LSTATUS rc = RegOpenKeyExW(h_, widen(name).c_str(), 0, ACCESS, &sub);
    if (rc != ERROR_SUCCESS) throw SourceError(err_text(path_ + "\\" + name, rc));
    return std::make_unique<Key>(sub, path_ + "\\" + name);
  }

 private:
  HKEY h_;
  std::string path_;
};

}  // namespace

std::unique_ptr<RegistryKey> Win32Registry::open(Hive hive, const std::string& path) {
  HKEY root = hive == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyExW(root, widen(path).c_str(), 0, ACCESS, &h);
  // Serves messages only, and is handed to the Key so that errors on its children show the full
  // path.
  std::string full = std::string(hive == Hive::LocalMachine ? "HKLM\\" : "HKCU\\") + path;
  if (rc != ERROR_SUCCESS) throw SourceError(err_text(full, rc));
  return std::make_unique<Key>(h, full);
}

}  // namespace quorvel::health
