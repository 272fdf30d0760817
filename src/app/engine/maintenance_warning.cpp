#include "app/engine/maintenance_warning.hpp"

#include <string>
#include <utility>

namespace qor::app::engine {

Result<json::Value> merge_maintenance_warning(Result<json::Value> result, const Status& release,
                                              std::string_view completion) {
  if (release) return result;
  const std::string& cause = release.error().message;
  if (!result) {
    return fail(result.error().message + " The engine also could not release its maintenance hold: " + cause);
  }
  if (json::Object* object = result->if_object()) {
    // Release texts are often whole sentences; their own full stop must not double the one added here.
    std::string_view sentence = cause;
    if (sentence.ends_with('.')) sentence.remove_suffix(1);
    object->insert_or_assign("maintenanceWarning", std::string(completion) +
                                                       ", but the engine could not release its maintenance hold: " +
                                                       std::string(sentence) + ". Restart the app before generating.");
  }
  // Any other value stands as it is; the release failure is dropped.
  return result;
}

}  // namespace qor::app::engine
