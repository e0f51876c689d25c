#!/usr/bin/python3
"""Gives a scripted encoder (PATH) LAYERS dense 1024-wide layers per frame whose result is
multiplied by zero, so it transcribes as before but keeps the engine's threads busy about as long
as a real model does. Usage: heavy_encoder.py PATH LAYERS"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def main(path, layers, width=1024):
    m = onnx.load(path)
    g = m.graph
    out = next(n for n in g.node if "outputs" in n.output)
    out.output[0] = "light_outputs"
    rng = np.random.default_rng(7)
    g.initializer.extend([
        numpy_helper.from_array(rng.normal(0, 0.3, (5, width)).astype(np.float32), "w_in"),
        numpy_helper.from_array(rng.normal(0, 1 / width ** 0.5, (width, width)).astype(np.float32), "w"),
        numpy_helper.from_array(np.float32(0), "nothing")])
    nodes = [helper.make_node("Transpose", ["pooled"], ["frames_first"], perm=[0, 2, 1]),
             helper.make_node("MatMul", ["frames_first", "w_in"], ["h0"])]
    for i in range(layers):
        nodes += [helper.make_node("MatMul", [f"h{i}", "w"], [f"m{i}"]),
                  helper.make_node("Tanh", [f"m{i}"], [f"h{i + 1}"])]
    nodes += [helper.make_node("ReduceSum", [f"h{layers}"], ["total"], keepdims=0),
              helper.make_node("Mul", ["total", "nothing"], ["zero"]),
              helper.make_node("Add", ["light_outputs", "zero"], ["outputs"])]
    g.node.extend(nodes)
    onnx.checker.check_model(m)
    onnx.save(m, path)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
