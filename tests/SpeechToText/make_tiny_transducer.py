#!/usr/bin/python3
"""Writes a tiny streaming LSTM transducer for sherpa-onnx into a folder:
encoder, decoder, joiner, tokens.txt and bpe.vocab. It ignores the audio: the
joiner picks the token after the last one emitted, so any speech decodes as
the pieces "▁HE", "LLO", "▁WORLD" (the text HELLO WORLD), then blanks.

usage: make_tiny_transducer.py FOLDER
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = [helper.make_opsetid("", 13)]
VOCAB = ["<blk>", "\u2581HE", "LLO", "\u2581WORLD"]
DIM = 4          # every hidden size of the model
CHUNK = 32       # feature frames consumed per chunk
T = 40           # feature frames the encoder sees per chunk
OUT_FRAMES = 8   # encoder frames per chunk (subsampling by 4)


def save(graph, metadata, path):
    model = helper.make_model(graph, opset_imports=OPSET, producer_name="orvex-tests")
    model.ir_version = 8
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def encoder(path):
    nodes = [
        helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["sliced"]),
        helper.make_node("Mul", ["sliced", "zero"], ["encoder_out"]),
        helper.make_node("Identity", ["h"], ["next_h"]),
        helper.make_node("Identity", ["c"], ["next_c"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([OUT_FRAMES, DIM], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", T, 80]),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [1, "N", DIM]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [1, "N", DIM])],
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", OUT_FRAMES, DIM]),
         helper.make_tensor_value_info("next_h", TensorProto.FLOAT, [1, "N", DIM]),
         helper.make_tensor_value_info("next_c", TensorProto.FLOAT, [1, "N", DIM])],
        inits)
    save(graph, {"model_type": "lstm", "num_encoder_layers": 1, "T": T, "decode_chunk_len": CHUNK,
                 "rnn_hidden_size": DIM, "d_model": DIM}, path)


def decoder(path):
    nodes = [
        helper.make_node("Slice", ["y", "last_start", "last_end", "last_axis"], ["last"]),
        helper.make_node("Squeeze", ["last", "last_axis"], ["token"]),
        helper.make_node("Gather", ["embedding", "token"], ["decoder_out"]),
    ]
    inits = [
        numpy_helper.from_array(np.array([1], dtype=np.int64), "last_start"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "last_end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "last_axis"),
        numpy_helper.from_array(np.eye(len(VOCAB), DIM, dtype=np.float32), "embedding"),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("y", TensorProto.INT64, ["N", 2])],
        [helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", DIM])],
        inits)
    save(graph, {"vocab_size": len(VOCAB), "context_size": 2}, path)


def joiner(path):
    # The token after the last one: blank -> HE -> LLO -> WORLD -> blank.
    follow = np.zeros((DIM, len(VOCAB)), dtype=np.float32)
    for last, nxt in [(0, 1), (1, 2), (2, 3), (3, 0)]:
        follow[last, nxt] = 10.0
    nodes = [
        helper.make_node("MatMul", ["decoder_out", "follow"], ["from_decoder"]),
        helper.make_node("MatMul", ["encoder_out", "ignore"], ["from_encoder"]),
        helper.make_node("Add", ["from_decoder", "from_encoder"], ["logit"]),
    ]
    inits = [numpy_helper.from_array(follow, "follow"),
             numpy_helper.from_array(np.zeros((DIM, len(VOCAB)), dtype=np.float32), "ignore")]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_out", TensorProto.FLOAT, ["N", DIM]),
         helper.make_tensor_value_info("decoder_out", TensorProto.FLOAT, ["N", DIM])],
        [helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["N", len(VOCAB)])],
        inits)
    save(graph, {}, path)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    encoder(os.path.join(folder, "encoder-tiny.onnx"))
    decoder(os.path.join(folder, "decoder-tiny.onnx"))
    joiner(os.path.join(folder, "joiner-tiny.onnx"))
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as out:
        for index, token in enumerate(VOCAB):
            out.write(f"{token} {index}\n")
    with open(os.path.join(folder, "bpe.vocab"), "w", encoding="utf-8") as out:
        for index, token in enumerate(VOCAB):
            out.write(f"{token}\t{-float(index)}\n")


if __name__ == "__main__":
    main()
