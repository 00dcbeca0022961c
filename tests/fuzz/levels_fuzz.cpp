// The log-levels file: "component=level" pieces, one per line.
#include "fuzz_support.h"
#include "logger/logger_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::Text(data, size);
  for (const auto& [name, level] : logger::internal::ParseLevels(text)) {
    FUZZ_CHECK(name.find('\n') == std::string::npos && name.find('=') == std::string::npos);
    (void)level;
  }
  // Lines of the file end up in log entries too: LF becomes CR LF.
  const std::string crlf = logger::internal::ToCrLf(text);
  FUZZ_CHECK(crlf.size() >= text.size());
  return 0;
}
