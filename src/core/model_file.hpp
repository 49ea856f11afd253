// Cheap checks that a downloaded file is usable as what it should be, made
// before it replaces a cached copy.
#pragma once
#include <string>

namespace ov::model_file {

enum class Kind {
    any,   // bytes the store does not look into (TensorRT engines), at least one
    onnx,  // an ONNX model: a ModelProto with a graph
    json,  // a JSON object (the reader configurations)
    yaml,  // a YAML mapping (the earlier reader's configurations): check() has no
           // YAML reader and passes it; the model store has it read by the one
           // its consumer uses
};

// "" when the file at `path` is usable as `kind`, else a short reason.
std::string check(const std::string &path, Kind kind);

// The protobuf walk of an ONNX file: every top-level field well formed up to
// the end of the file, and the graph field present.
std::string check_onnx(const std::string &path);

// A whole JSON text whose value is an object.
std::string check_json_object(const std::string &path);

}  // namespace ov::model_file
