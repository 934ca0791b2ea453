#!/usr/bin/python3
"""Regenerates the golden outputs of the template engine's tests.

Every case of cases.json renders templates/<template>.jinja with the variables
of contexts/<context>.json through python3-jinja2 and writes the text to
outputs/<case name>.txt, or, when the template raises, the error message to
outputs/<case name>.error. The environment mirrors the one chat templates get:
trim_blocks and lstrip_blocks on unless a case says otherwise, and the host
functions raise_exception and strftime_now (on the fixed clock of cases.json).

Usage: /usr/bin/python3 make_golden.py   (Debian's python3 with python3-jinja2)
"""
import json
import pathlib
import time

import jinja2
from jinja2.exceptions import TemplateError

HERE = pathlib.Path(__file__).resolve().parent


def case_name(case):
    name = f"{case['template']}.{case['context']}"
    flags = [k for k in ("trim_blocks", "lstrip_blocks", "keep_trailing_newline")
             if k in case]
    for k in flags:
        name += f".{k}={'on' if case[k] else 'off'}"
    return name


def main():
    spec = json.loads((HERE / "cases.json").read_text(encoding="utf-8"))
    clock = spec["clock"]
    out_dir = HERE / "outputs"
    out_dir.mkdir(exist_ok=True)
    for old in out_dir.iterdir():
        old.unlink()

    def raise_exception(message):
        raise TemplateError(message)

    def strftime_now(pattern):
        return time.strftime(pattern, time.gmtime(clock))

    for case in spec["cases"]:
        env = jinja2.Environment(
            trim_blocks=case.get("trim_blocks", True),
            lstrip_blocks=case.get("lstrip_blocks", True),
            keep_trailing_newline=case.get("keep_trailing_newline", False),
        )
        env.globals["raise_exception"] = raise_exception
        env.globals["strftime_now"] = strftime_now
        source = (HERE / "templates" / f"{case['template']}.jinja").read_text(encoding="utf-8")
        context = json.loads((HERE / "contexts" / f"{case['context']}.json").read_text(encoding="utf-8"))
        name = case_name(case)
        try:
            text = env.from_string(source).render(**context)
            (out_dir / f"{name}.txt").write_bytes(text.encode("utf-8"))
        except TemplateError as e:
            (out_dir / f"{name}.error").write_bytes(str(e).encode("utf-8"))
        print(name)


if __name__ == "__main__":
    main()
