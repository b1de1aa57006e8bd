"""Reads the front matter of Markdown files with PyYAML (YAML 1.1) and ruamel.yaml (YAML 1.2).

Usage: read_front_matter.py LIST.json -- LIST holds file paths. Prints one JSON object: for each path,
{"pyyaml": value or {"error": text}, "ruamel": ...}. Values that are not JSON types (dates, ...) come
out as {"type": name, "text": str(value)}, so that a value read as another type never passes for text.
"""
import io
import json
import sys

import yaml
from ruamel.yaml import YAML


def plain(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    return {"type": type(value).__name__, "text": str(value)}


def front_matter(path):
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    if not data.startswith("---\n"):
        return None
    end = data.index("\n---\n", 3)
    return data[4:end + 1]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        paths = json.load(f)
    ruamel = YAML(typ="safe", pure=True)
    out = {}
    for path in paths:
        block = front_matter(path)
        entry = {}
        for name, load in (("pyyaml", yaml.safe_load), ("ruamel", lambda text: ruamel.load(io.StringIO(text)))):
            try:
                entry[name] = plain(load(block)) if block is not None else None
            except Exception as error:  # every parser error is a finding, reported with the file
                entry[name] = {"error": str(error)}
        out[path] = entry
    json.dump(out, sys.stdout, ensure_ascii=False)


main()
