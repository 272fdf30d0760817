#pragma once
// The two Python programs the health gate hands to a runtime's interpreter with "-c". Each reads
// its module list, a JSON array, from its first argument. A module that fails to import raises,
// so Python prints the traceback on standard error and exits non-zero.
#include <string_view>

namespace qor::manager {

// Imports every listed module in order, then prints PYTHON_IMPORT_OK.
inline constexpr std::string_view kImportProbeScript =
    "import importlib,json,sys;[importlib.import_module(m) for m in json.loads(sys.argv[1])];"
    "print(\"PYTHON_IMPORT_OK\")";

// Imports every listed module (onnxruntime_qnn among them), reads the fixed file version of the
// QnnHtp.dll beside that module from the file's own bytes (the VS_VERSION_INFO resource and the
// fixed record that follows its key, whose first field is the 0xFEEF04BD signature), and prints
// one sorted, compact JSON report of the interpreter, machine, ONNX Runtime and QNN versions.
inline constexpr std::string_view kStackReportScript = R"PY(import importlib,importlib.metadata,json,platform,struct,sys
from pathlib import Path
modules={name:importlib.import_module(name) for name in json.loads(sys.argv[1])}
dll=Path(modules["onnxruntime_qnn"].__file__).resolve().parent/"QnnHtp.dll"
try:
    data=dll.read_bytes()
except OSError as error:
    raise OSError(error.errno,"QnnHtp.dll version resource is unreadable") from error
key=data.find("VS_VERSION_INFO\0".encode("utf-16-le"))
if key<6:
    raise OSError(0,"QnnHtp.dll has no version resource")
start=key-6+40
value_length=struct.unpack_from("<H",data,key-4)[0]
if value_length<52 or len(data)<start+52:
    raise OSError(0,"QnnHtp.dll fixed version is unreadable")
fixed=struct.unpack_from("<13I",data,start)
if fixed[0]!=0xFEEF04BD:
    raise ValueError("QnnHtp.dll fixed version has an invalid signature")
ms,ls=fixed[2],fixed[3]
print(json.dumps({"format":"qor-python-stack-health","formatVersion":1,"machine":platform.machine().lower(),
"onnxruntime":importlib.metadata.version("onnxruntime"),"onnxruntimeQnn":importlib.metadata.version("onnxruntime-qnn"),
"python":".".join(str(part) for part in sys.version_info[:3]),
"qnnHtpDll":"%d.%d.%d.%d"%(ms>>16,ms&0xFFFF,ls>>16,ls&0xFFFF)},sort_keys=True,separators=(",",":")))
)PY";

}  // namespace qor::manager
