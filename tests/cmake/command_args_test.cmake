# A command body reads only what its command declares: a key the table does not declare for it, a
# declared key read as another type, an injected value it does not declare, or a command the
# table does not hold fails to build, naming the reason; reads that keep to the table build.
# Run by CTest: cmake -DQOR_SOURCE_DIR=<repository> -DQOR_WORK_DIR=<scratch folder>
#   -DQOR_CXX=<compiler> -P command_args_test.cmake
cmake_minimum_required(VERSION 3.25)

# check_body(NAME BODY EXPECTED): BODY, the definitions of command bodies that read their
# arguments; EXPECTED is the text the compiler's refusal must hold, or empty when it must build.
function(check_body name body expected)
  set(file ${QOR_WORK_DIR}/${name}.cpp)
  file(WRITE ${file} "#include \"app/shell/call_args.hpp\"\n
namespace qor::app::shell {
${body}
}  // namespace qor::app::shell\n")
  execute_process(COMMAND ${QOR_CXX} -std=c++20 -fsyntax-only -I${QOR_SOURCE_DIR}/src -include ${pch_header} ${file}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " out "${out}")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: a body that keeps to the table did not build: ${out}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: built")
  else()
    string(FIND "${out}" "${expected}" at)
    if(at LESS 0)
      message(SEND_ERROR "${name}: expected \"${expected}\" in: ${out}")
    endif()
  endif()
endfunction()

file(MAKE_DIRECTORY ${QOR_WORK_DIR})
# The command table's header is most of each check's work: it is compiled once, and each check
# starts from it (gcc finds NAME.gch beside an included NAME, clang NAME.pch).
set(pch_header ${QOR_WORK_DIR}/call_args_pch.hpp)
file(WRITE ${pch_header} "#include \"app/shell/call_args.hpp\"\n")
if(QOR_CXX MATCHES "clang")
  set(pch_file ${pch_header}.pch)
else()
  set(pch_file ${pch_header}.gch)
endif()
execute_process(COMMAND ${QOR_CXX} -std=c++20 -x c++-header -I${QOR_SOURCE_DIR}/src ${pch_header} -o ${pch_file}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the command table's header did not compile: ${out}")
endif()

check_body(declared [[
json::Value lora(const Args<"install_lora_bundle">& args) {
  return json::Value(args.string("reviewToken") + args.optional_string("recoveryInstallationId").value_or("") +
                     (args.boolean("licenseAcknowledged") ? "" : "!"));
}
Window& zoom(const Args<"set_ui_zoom">& args) { return args.number("scale") > 1 ? args.window() : args.window(); }
std::uint32_t run_next(const Args<"queue_run_next">& args) { return args.u32("index"); }
std::size_t loras(const Args<"get_loras_for_models">& args) { return args.strings("models").size(); }
std::string_view folder(const Args<"get_archive_history">& args) { return args.text("folder"); }
const json::Value& request(const Args<"start_generation">& args) { return args.value("request"); }
App& privacy(const Args<"set_visual_privacy">& args) { return args.boolean("enabled") ? args.app() : args.app(); }
]] "")
check_body(undeclared_key [[
std::string body(const Args<"set_ui_zoom">& args) { return args.string("folder"); }
]] "the_command_declares_no_such_argument")
check_body(key_of_another_command [[
std::string body(const Args<"get_archive_history">& args) { return args.string("name"); }
]] "the_command_declares_no_such_argument")
check_body(injected_name_read_as_a_key [[
const json::Value& body(const Args<"set_ui_zoom">& args) { return args.value("window"); }
]] "the_command_declares_no_such_argument")
check_body(number_read_as_text [[
std::string body(const Args<"set_ui_zoom">& args) { return args.string("scale"); }
]] "the_argument_is_declared_with_another_type")
check_body(optional_read_as_required [[
std::string body(const Args<"install_lora_bundle">& args) { return args.string("recoveryInstallationId"); }
]] "the_argument_is_declared_with_another_type")
check_body(typed_key_read_as_any_value [[
const json::Value& body(const Args<"cancel_queue_item">& args) { return args.value("queueItemId"); }
]] "the_argument_is_declared_with_another_type")
check_body(undeclared_injection [[
Window& body(const Args<"get_models">& args) { return args.window(); }
]] "injects")
check_body(undeclared_shared_object [[
std::shared_ptr<int> body(const Args<"get_models">& args) { return manager<int>(args); }
]] "injects")
check_body(command_not_in_the_table [[
std::string_view body() { return declared_command<"get_everything">().name; }
]] "the_command_table_holds_no_such_command")
