// Rows of the activity cache as the uploader reads them back: the stored
// time text, the display arguments' JSON and the event text they fill.
// Input: level, log_time, actor, event and display_args, one per line (the
// last takes the rest).
#include <charconv>
#include <string>
#include <vector>

#include "activity/activity.h"
#include "activity/activity_internal.h"
#include "db/db.h"
#include "fuzz_support.h"

namespace {

std::string_view Next(std::string_view& rest) {
  const size_t nl = rest.find('\n');
  const std::string_view field = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::Text(data, size);
  const std::string_view level = Next(rest);
  const std::string logTime(Next(rest));
  db::ActivityCtx row;
  std::from_chars(level.data(), level.data() + level.size(), row.Level);
  row.Actor = Next(rest);
  row.Event = Next(rest);

  row.LogTime = db::ParseLogTime(logTime);
  if (!row.LogTime.IsZero()) FUZZ_CHECK(db::ParseLogTime(db::FormatLogTime(row.LogTime)) == row.LogTime);

  row.UnmarshalDisplayArgs(std::string(rest));
  if (row.DisplayArgs) {
    db::ActivityCtx copy;
    copy.UnmarshalDisplayArgs(row.MarshalDisplayArgs());
    FUZZ_CHECK(copy.DisplayArgs == row.DisplayArgs);
  }

  (void)activity::ToMessage(row);
  (void)activity::describe(row);
  (void)activity::replaceWithArgs(row.Event, row.DisplayArgs.value_or(std::vector<std::string>{}));
  return 0;
}
