"""Tiny ONNX models built with onnx.helper for exact, fast tests."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def model_bytes(graph, opset=17):
    """The serialised, checked model of a graph."""
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def sized_model(size):
    """ONNX bytes of exactly `size` bytes: a model with an empty graph, padded
    with a doc string."""
    base = helper.make_model(helper.make_graph([], "sized", [], [])).SerializeToString()
    for k in range(1, 11):  # bytes of the length varint
        n = size - len(base) - 1 - k
        if n >= 0 and len(_varint(n)) == k:
            filler = (b"0123456789abcdef" * (n // 16 + 1))[:n]
            return base + b"\x32" + _varint(n) + filler  # field 6, doc_string
    raise ValueError(f"no model of {size} bytes")


def _varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def constant_output(input_shape, output, input_name="images", output_name="output", dtype=np.float32):
    """A model that ignores its float32 input and returns `output` (as `dtype`).

    input_shape may contain None or text for dynamic dimensions.
    """
    return constant_outputs(input_shape, [np.asarray(output, dtype=dtype)], input_name, [output_name])


def constant_outputs(input_shape, outputs, input_name="images", output_names=None):
    """A model with one output per array of `outputs` (each of its own element type),
    returned whatever the float32 input."""
    output_names = output_names or [f"output{i}" for i in range(len(outputs))]
    # Multiply the input's mean by zero and add it, so the input is used.
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
    ]
    inits = [numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    infos = []
    for i, (out, name) in enumerate(zip(outputs, output_names)):
        out = np.asarray(out)
        elem = helper.np_dtype_to_tensor_dtype(out.dtype)
        inits.append(numpy_helper.from_array(out, name=f"const_out{i}"))
        nodes += [helper.make_node("Cast", ["z"], [f"z{i}"], to=elem),
                  helper.make_node("Add", [f"const_out{i}", f"z{i}"], [name])]
        infos.append(helper.make_tensor_value_info(name, elem, list(out.shape)))
    graph = helper.make_graph(
        nodes,
        "constant_output",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_shape))],
        infos,
        initializer=inits,
    )
    return model_bytes(graph)


def identity(input_shape, input_name="images", output_name="output"):
    """A model that returns its float32 input unchanged (to observe pre-processing)."""
    graph = helper.make_graph(
        [helper.make_node("Identity", [input_name], [output_name])],
        "identity",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, list(input_shape))],
    )
    return model_bytes(graph)


def per_image_constant(constant, input_name="images", output_name="output"):
    """[N, 3, H, W] -> [N, *constant.shape]: the same values for every image of the batch."""
    const = np.asarray(constant, np.float32)
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["m"], axes=[1, 2, 3], keepdims=1),
        helper.make_node("Reshape", ["m", "shape"], ["r"]),
        helper.make_node("Mul", ["r", "zero"], ["z"]),
        helper.make_node("Add", ["z", "const"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes, "per_image_constant",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, ["N", 3, "H", "W"])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, ["N", *const.shape])],
        initializer=[numpy_helper.from_array(const, "const"),
                     numpy_helper.from_array(np.array([-1] + [1] * const.ndim, np.int64), "shape"),
                     numpy_helper.from_array(np.array(0.0, np.float32), "zero")],
    )
    return model_bytes(graph)


def reading_scores(text, vocab):
    """Reader scores [T, C] whose greedy decoding gives `text` (ids from vocab), then the end id 3."""
    ids = [vocab.index(ch) for ch in text] + [3]
    scores = np.zeros((len(ids) + 2, len(vocab)), np.float32)
    for t, k in enumerate(ids):
        scores[t, k] = 20.0
    return scores
