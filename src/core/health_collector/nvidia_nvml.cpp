/*
 * Reads name, memory, load, temperature, driver version and UUID of NVIDIA GPUs through a library
 * opened at run time, so the program starts on machines without it. load_nvml opens the library
 * and hands it to an Nvml object, whose constructor looks up the entry points. The object is given
 * out only when complete() finds them all, which is why gpus() calls them unchecked. The library
 * stays loaded for the object's lifetime, while NVML itself is started and shut down within each
 * gpus() call.
 */
#include "core/health_collector/nvidia_nvml.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace quorvel::health {

namespace {

// The few NVML entry points used, with the library's own C signatures.
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
// NVML fills this struct through a pointer, so field order and widths must match the library's:
// total, free, used, all in bytes.
struct nvmlMemory_t {
  unsigned long long total, free, used;
};
struct nvmlUtilization_t {
  unsigned int gpu, memory;
};
constexpr int NVML_TEMPERATURE_GPU = 0;

class Nvml : public NvidiaSource {
 public:
  // Takes ownership of lib. A symbol that is not found leaves a null pointer here without an
  // error; complete() detects it afterwards.
  explicit Nvml(void* lib) : lib_(lib) {
    init_ = sym<nvmlReturn_t (*)()>("nvmlInit_v2");
    shutdown_ = sym<nvmlReturn_t (*)()>("nvmlShutdown");
    count_ = sym<nvmlReturn_t (*)(unsigned*)>("nvmlDeviceGetCount_v2");
    handle_ = sym<nvmlReturn_t (*)(unsigned, nvmlDevice_t*)>("nvmlDeviceGetHandleByIndex_v2");
    name_ = sym<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned)>("nvmlDeviceGetName");
    memory_ = sym<nvmlReturn_t (*)(nvmlDevice_t, nvmlMemory_t*)>("nvmlDeviceGetMemoryInfo");
    util_ =
        sym<nvmlReturn_t (*)(nvmlDevice_t, nvmlUtilization_t*)>("nvmlDeviceGetUtilizationRates");
    temp_ = sym<nvmlReturn_t (*)(nvmlDevice_t, int, unsigned*)>("nvmlDeviceGetTemperature");
    driver_ = sym<nvmlReturn_t (*)(char*, unsigned)>("nvmlSystemGetDriverVersion");
    uuid_ = sym<nvmlReturn_t (*)(nvmlDevice_t, char*, unsigned)>("nvmlDeviceGetUUID");
  }
  // Only unloads the library. NVML needs no shutdown here because gpus() has already paired each
  // successful init with one.
  ~Nvml() override {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(lib_));
#else
    dlclose(lib_);
#endif
  }
  bool complete() const {
    return init_ && shutdown_ && count_ && handle_ && name_ && memory_ && util_ && temp_ &&
           driver_ && uuid_;
  }

  std::vector<NvidiaGpu> gpus() override {
    if (init_() != 0) throw SourceError("NVML could not start");
    // Declared only after init has succeeded, so shutdown runs on every later exit, including the
    // throws below, and never after a failed init.
    struct Done {
      Nvml* n;
      ~Done() { n->shutdown_(); }
    } done{this};
    char buf[256] = {};
    // The driver version is copied into a string at once, because buf is reused for each device's
    // name and UUID.
    std::string driver = driver_(buf, sizeof buf) == 0 ? buf : "";
    unsigned count = 0;
    if (count_(&count) != 0) throw SourceError("NVML cannot count devices");
    std::vector<NvidiaGpu> out;
    constexpr double MB = 1048576.0;
    for (unsigned i = 0; i < count; ++i) {
      nvmlDevice_t dev = nullptr;
      // A device without a handle fails the whole list. The queries below are optional instead:
      // one that returns non-zero leaves its field at the default.
      if (handle_(i, &dev) != 0) throw SourceError("NVML device " + std::to_string(i));
      NvidiaGpu g;
      g.driver = driver;
      if (name_(dev, buf, sizeof buf) == 0) g.name = buf;
      nvmlMemory_t mem{};
      if (memory_(dev, &mem) == 0) {
        // Bytes to units of 1048576: 8589934592 becomes 8192.
        g.memory_total_mb = mem.total / MB;
        g.memory_used_mb = mem.used / MB;
        g.memory_free_mb = mem.free / MB;
      }
      nvmlUtilization_t u{};
      // NVML reports a whole percentage and load is a fraction, so 37 becomes 0.37.
      if (util_(dev, &u) == 0) g.load = u.gpu / 100.0;
      unsigned t = 0;
      if (temp_(dev, NVML_TEMPERATURE_GPU, &t) == 0) g.temp_c = t;
      if (uuid_(dev, buf, sizeof buf) == 0) g.uuid = buf;
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  template <class F>
  F sym(const char* name) {
#ifdef _WIN32
    return reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib_), name)));
#else
    return reinterpret_cast<F>(dlsym(lib_, name));
#endif
  }

  void* lib_;
  nvmlReturn_t (*init_)() = nullptr;
  nvmlReturn_t (*shutdown_)() = nullptr;
  nvmlReturn_t (*count_)(unsigned*) = nullptr;
  nvmlReturn_t (*handle_)(unsigned, nvmlDevice_t*) = nullptr;
  nvmlReturn_t (*name_)(nvmlDevice_t, char*, unsigned) = nullptr;
  nvmlReturn_t (*memory_)(nvmlDevice_t, nvmlMemory_t*) = nullptr;
  nvmlReturn_t (*util_)(nvmlDevice_t, nvmlUtilization_t*) = nullptr;
  nvmlReturn_t (*temp_)(nvmlDevice_t, int, unsigned*) = nullptr;
  nvmlReturn_t (*driver_)(char*, unsigned) = nullptr;
  nvmlReturn_t (*uuid_)(nvmlDevice_t, char*, unsigned) = nullptr;
};

}  // namespace

std::shared_ptr<NvidiaSource> load_nvml() {
#ifdef _WIN32
  // Only the driver's own copies: a DLL of that name from the working folder is not loaded.
  HMODULE lib = LoadLibraryExW(L"nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    wchar_t path[MAX_PATH];
    DWORD n = ExpandEnvironmentStringsW(L"%ProgramW6432%\\NVIDIA Corporation\\NVSMI\\nvml.dll",
                                        path, MAX_PATH);
    // The returned length counts the terminating null, so n equal to MAX_PATH still fits; a larger
    // n means the path did not fit and must not be used.
    if (n > 0 && n <= MAX_PATH) lib = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  void* handle = lib;
#else
  void* handle = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
#endif
  if (!handle) return nullptr;
  auto nvml = std::make_shared<Nvml>(handle);
  // Returning here destroys the only owner, whose destructor unloads the library again.
  if (!nvml->complete()) return nullptr;
  return nvml;
}

}  // namespace quorvel::health
