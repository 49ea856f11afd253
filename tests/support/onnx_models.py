"""Tiny ONNX models built with onnx.helper for exact, fast tests."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _model(graph, opset=17):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def constant_output(input_shape, output, input_name="images", output_name="output"):
    """A model that ignores its float32 input and returns `output` (float32).

    input_shape may contain None or text for dynamic dimensions.
    """
    out = np.asarray(output, dtype=np.float32)
    const = numpy_helper.from_array(out, name="const_out")
    # Multiply the input's mean by zero and add it, so the input is used.
    nodes = [
        helper.make_node("ReduceMean", [input_name], ["m"], keepdims=0),
        helper.make_node("Mul", ["m", "zero"], ["z"]),
        helper.make_node("Add", ["const_out", "z"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes,
        "constant_output",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, list(out.shape))],
        initializer=[const, numpy_helper.from_array(np.array(0.0, np.float32), "zero")],
    )
    return _model(graph)


def identity(input_shape, input_name="images", output_name="output"):
    """A model that returns its float32 input unchanged (to observe pre-processing)."""
    graph = helper.make_graph(
        [helper.make_node("Identity", [input_name], [output_name])],
        "identity",
        [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_shape))],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, list(input_shape))],
    )
    return _model(graph)
