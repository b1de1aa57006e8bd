#!/usr/bin/python3
"""Writes a BERT-shaped sentence encoder with random weights and its WordPiece vocabulary, the size of
the common small sentence-embedding models, for the search benchmarks:

  model.onnx      input_ids, attention_mask, token_type_ids [batch, sequence] -> last_hidden_state
                  [batch, sequence, 384]; 6 layers, hidden size 384, 12 heads, feed-forward 1536,
                  vocabulary 30,522, positions 512
  tokenizer.json  a WordPiece tokenizer of the same vocabulary, sequences of 128

Usage: make_bert_model.py FOLDER
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCAB = 30522
HIDDEN = 384
HEADS = 12
LAYERS = 6
FFN = 1536
POSITIONS = 512
SEQUENCE = 128


def vocabulary():
    tokens = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    chars = [chr(c) for c in range(33, 127)] + [chr(c) for c in range(0x4E00, 0x4E00 + 3000)]
    tokens += chars + ["##" + c for c in chars if c.isalnum()]
    words = []
    if os.path.exists("/usr/share/dict/words"):
        with open("/usr/share/dict/words", encoding="utf-8", errors="ignore") as f:
            words = [w.strip().lower() for w in f if w.strip().isalpha() and w.strip().isascii()]
    letters = "abcdefghijklmnopqrstuvwxyz"
    rng = np.random.default_rng(30522)
    seen = set(tokens)
    for w in words:
        if len(tokens) >= VOCAB:
            break
        if w not in seen:
            seen.add(w)
            tokens.append(w)
    while len(tokens) < VOCAB:
        n = int(rng.integers(2, 8))
        w = "".join(letters[int(i)] for i in rng.integers(0, 26, n))
        if rng.random() < 0.3:
            w = "##" + w
        if w not in seen:
            seen.add(w)
            tokens.append(w)
    return tokens[:VOCAB]


def weight(rng, *shape):
    return (rng.standard_normal(shape) * 0.02).astype(np.float32)


def encoder():
    rng = np.random.default_rng(384)
    inits = []
    nodes = []

    def init(name, array):
        inits.append(numpy_helper.from_array(array, name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def layer_norm(x, prefix):
        g = init(prefix + ".g", np.ones(HIDDEN, np.float32))
        b = init(prefix + ".b", np.zeros(HIDDEN, np.float32))
        return node("LayerNormalization", [x, g, b], prefix + ".out", axis=-1, epsilon=1e-12)

    def dense(x, prefix, n_in, n_out):
        w = init(prefix + ".w", weight(rng, n_in, n_out))
        b = init(prefix + ".b", np.zeros(n_out, np.float32))
        return node("Add", [node("MatMul", [x, w], prefix + ".mm"), b], prefix + ".out")

    init("word", weight(rng, VOCAB, HIDDEN))
    init("position", weight(rng, POSITIONS, HIDDEN))
    init("type", weight(rng, 2, HIDDEN))
    init("zero", np.array(0, np.int64))
    init("one", np.array(1, np.int64))
    init("heads_shape", np.array([0, 0, HEADS, HIDDEN // HEADS], np.int64))
    init("hidden_shape", np.array([0, 0, HIDDEN], np.int64))
    init("scale", np.array(1.0 / np.sqrt(HIDDEN // HEADS), np.float32))
    init("neg", np.array(-10000.0, np.float32))
    init("fone", np.array(1.0, np.float32))
    init("half", np.array(0.5, np.float32))
    init("sqrt2", np.array(np.sqrt(2.0), np.float32))
    init("mask_axes", np.array([1, 2], np.int64))

    seq = node("Gather", [node("Shape", ["input_ids"], "ids_shape"), "one"], "seq_len")
    positions = node("Range", ["zero", seq, "one"], "positions")
    x = node("Add", [node("Gather", ["word", "input_ids"], "we"), node("Gather", ["position", positions], "pe")], "wp")
    x = node("Add", [x, node("Gather", ["type", "token_type_ids"], "te")], "emb")
    x = layer_norm(x, "emb_ln")
    mask = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    bias = node("Mul", [node("Sub", ["fone", mask], "inv_mask"), "neg"], "mask_bias")
    bias = node("Unsqueeze", [bias, "mask_axes"], "mask_bias4")

    for i in range(LAYERS):
        p = "l%d" % i

        def heads(name):
            t = node("Reshape", [dense(x, p + name, HIDDEN, HIDDEN), "heads_shape"], p + name + ".r")
            return t

        q = node("Transpose", [heads(".q")], p + ".qt", perm=[0, 2, 1, 3])
        k = node("Transpose", [heads(".k")], p + ".kt", perm=[0, 2, 3, 1])
        v = node("Transpose", [heads(".v")], p + ".vt", perm=[0, 2, 1, 3])
        scores = node("Add", [node("Mul", [node("MatMul", [q, k], p + ".qk"), "scale"], p + ".qks"), bias], p + ".sc")
        probs = node("Softmax", [scores], p + ".probs", axis=-1)
        ctx = node("Transpose", [node("MatMul", [probs, v], p + ".ctx")], p + ".ctxt", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, "hidden_shape"], p + ".ctxr")
        x = layer_norm(node("Add", [dense(ctx, p + ".o", HIDDEN, HIDDEN), x], p + ".res1"), p + ".ln1")
        h = dense(x, p + ".f1", HIDDEN, FFN)
        erf = node("Erf", [node("Div", [h, "sqrt2"], p + ".hd")], p + ".erf")
        gelu = node("Mul", [node("Mul", [h, "half"], p + ".hh"), node("Add", [erf, "fone"], p + ".e1")], p + ".gelu")
        x = layer_norm(node("Add", [dense(gelu, p + ".f2", FFN, HIDDEN), x], p + ".res2"), p + ".ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))

    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN])
    graph = helper.make_graph(nodes, "encoder", inputs, [output], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    onnx.save(encoder(), os.path.join(folder, "model.onnx"))
    tokens = vocabulary()
    tokenizer = {
        "truncation": {"max_length": SEQUENCE},
        "added_tokens": [{"content": t} for t in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")],
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "vocab": {t: i for i, t in enumerate(tokens)}},
    }
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
