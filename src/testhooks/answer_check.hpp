#pragma once
// Whether a value keeps to a shape of the command table: the answers of the commands, the
// payloads of the events and the records they name. A record's member that the record does not
// declare, a declared member that is missing, a value of another type or a word outside its
// choices fails, named by its path from the value ("answer.queueItems[0].status"). Test builds
// check every answer of the router with it, so that a command body, the engine it forwards and
// the table cannot drift apart unseen; a release build has none of it.
#include <string_view>

#include "app/shell/command_table.hpp"
#include "core/json_value.hpp"
#include "core/result.hpp"

namespace qor::testhooks {

// The value against the shape; the failure names the first place that breaks it.
Status check_shape(const app::shell::Shape& shape, const json::Value& value, std::string_view path = "answer");

// The value against the record of that name (which the table must hold).
Status check_record(std::string_view record, const json::Value& value, std::string_view path = "answer");

// A command's answer against its declared result; the failure begins with the command's name.
Status check_answer(const app::shell::CommandShape& command, const json::Value& answer);

// An event's payload, as the JSON text the shell sends, against the event table: an event the
// table does not hold fails too. The failure begins with the event's name.
Status check_event(std::string_view event, std::string_view payload_json);

}  // namespace qor::testhooks
