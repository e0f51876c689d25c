#!/usr/bin/python3
"""Writes the command table (C++) and the UI's command methods (TypeScript) from commands.json.

  gen_commands.py MANIFEST --cpp OUT.cpp     the routing table and descriptions
  gen_commands.py MANIFEST --ts OUT.ts       the UI's typed methods
  gen_commands.py MANIFEST --check-ts FILE   fails when FILE is not what --ts would write
"""
import json
import re
import sys

ARG_KINDS = {
    "bool": "Bool", "string": "String", "u16": "U16", "u32": "U32", "u64": "U64",
    "size": "Size", "i32": "I32", "i64": "I64", "f32": "F32", "f64": "F64",
    "list<string>": "StringList", "LogLevel": "LogLevel",
    "ModelUnloadTimeout": "ModelUnloadTimeout",
    "TranscribeAcceleratorSetting": "TranscribeAccelerator",
    "OrtAcceleratorSetting": "OrtAccelerator", "LlmConfig": "LlmConfig",
}
RESULT_KINDS = {"nothing": "Nothing", "value": "Value", "fallible": "Fallible"}
NAME = re.compile(r"^[a-z][a-z0-9]*(_[a-z0-9]+)*$")


def fail(message):
    sys.stderr.write(f"commands.json: {message}\n")
    sys.exit(1)


def camel(snake):
    first, *rest = snake.split("_")
    return first + "".join(w[:1].upper() + w[1:] for w in rest)


def load(path):
    with open(path, encoding="utf-8") as f:
        commands = json.load(f)["commands"]
    seen = set()
    for c in commands:
        name = c["name"]
        if not NAME.match(name) or not 9 <= len(name) <= 42:
            fail(f"bad command name {name!r}")
        if name in seen:
            fail(f"{name} listed twice")
        seen.add(name)
        for a in c["args"]:
            if a["type"] not in ARG_KINDS:
                fail(f"{name}: no reader for argument type {a['type']!r}")
            if camel(a["name"]) != a["key"]:
                fail(f"{name}: key {a['key']} is not the camelCase of {a['name']}")
        if c["result"]["kind"] not in RESULT_KINDS:
            fail(f"{name}: unknown result kind")
    return commands


def cpp_string(text):
    return json.dumps(text, ensure_ascii=False)


def write_cpp(commands, out):
    lines = [
        "// Generated from src/ipc/commands.json by src/ipc/gen_commands.py; do not edit.",
        '#include "ipc/command_table.hpp"',
        "",
        "#include <array>",
        "#include <cstring>",
        "",
        "namespace murvelle::ipc {",
        "namespace {",
        "",
        "using namespace std::string_view_literals;",
        "",
    ]
    for i, c in enumerate(commands):
        if c["args"]:
            items = ", ".join(
                f'ArgSpec{{{cpp_string(a["key"])}sv, {cpp_string(a["name"])}sv, '
                f'{cpp_string(a["type"])}sv, ArgKind::{ARG_KINDS[a["type"]]}, '
                f'{"true" if a["optional"] else "false"}}}'
                for a in c["args"])
            lines.append(f"constexpr std::array<ArgSpec, {len(c['args'])}> kArgs{i}{{{items}}};")
        if c.get("state"):
            items = ", ".join(f"{cpp_string(s)}sv" for s in c["state"])
            lines.append(f"constexpr std::array<std::string_view, {len(c['state'])}> kState{i}{{{items}}};")
    lines.append("")
    lines.append(f"constexpr std::array<CommandSpec, {len(commands)}> kCommands{{{{")
    for i, c in enumerate(commands):
        args = f"std::span<const ArgSpec>(kArgs{i})" if c["args"] else "std::span<const ArgSpec>()"
        state = (f"std::span<const std::string_view>(kState{i})" if c.get("state")
                 else "std::span<const std::string_view>()")
        r = c["result"]
        lines.append(
            f"    CommandSpec{{{cpp_string(c['name'])}sv, {args}, {state}, "
            f"ResultKind::{RESULT_KINDS[r['kind']]}, {cpp_string(r.get('type', ''))}sv, "
            f"{'true' if c['async'] else 'false'}, {cpp_string(c['doc'])}sv, "
            f"{'true' if c['async'] or c.get('pool', False) else 'false'}}},")
    lines.append("}};")
    # Indices grouped by name length: a lookup compares only names of the right length.
    by_length = sorted(range(len(commands)), key=lambda i: (len(commands[i]["name"]), i))
    longest = max(len(c["name"]) for c in commands)
    starts = []
    pos = 0
    for length in range(longest + 2):
        starts.append(pos)
        while pos < len(by_length) and len(commands[by_length[pos]]["name"]) == length:
            pos += 1
    lines.append(f"constexpr size_t kLongest = {longest};")
    lines.append(f"constexpr std::array<int, {len(by_length)}> kByLength{{" +
                 ", ".join(map(str, by_length)) + "};")
    lines.append(f"constexpr std::array<int, {len(starts)}> kLengthStart{{" +
                 ", ".join(map(str, starts)) + "};")
    lines += [
        "",
        "}  // namespace",
        "",
        "static_assert(kCommands.size() == kCommandCount);",
        "",
        "std::span<const CommandSpec> command_specs() { return kCommands; }",
        "",
        "int find_command(std::string_view name) {",
        "  if (name.empty() || name.size() > kLongest) return -1;",
        "  for (int i = kLengthStart[name.size()]; i < kLengthStart[name.size() + 1]; ++i) {",
        "    const int index = kByLength[i];",
        "    if (std::memcmp(kCommands[index].name.data(), name.data(), name.size()) == 0) return index;",
        "  }",
        "  return -1;",
        "}",
        "",
        "}  // namespace murvelle::ipc",
        "",
    ]
    out.write("\n".join(lines))


def ts_type(notation):
    if notation.startswith("optional<"):
        return ts_type(notation[len("optional<"):-1]) + " | null"
    if notation.startswith("list<"):
        inner = ts_type(notation[len("list<"):-1])
        return f"({inner})[]" if " " in inner else f"{inner}[]"
    return {
        "bool": "boolean", "string": "string", "unit": "null",
        "u16": "number", "u32": "number", "u64": "number", "size": "number",
        "i32": "number", "i64": "number", "f32": "number", "f64": "number",
    }.get(notation, f"T.{notation}")


def ts_text(commands):
    lines = [
        "// Generated from src/ipc/commands.json by src/ipc/gen_commands.py; do not edit.",
        "// Regenerate: /usr/bin/python3 src/ipc/gen_commands.py src/ipc/commands.json \\",
        "//   --ts ui/src/shared/generated/commands.ts",
        'import { callNothing, callPlain, callWrapped } from "../bindings";',
        'import type { CommandResult } from "../bindings";',
        'import type * as T from "../types";',
        "",
        "export const commands = {",
    ]
    for c in commands:
        params = ", ".join(f"{a['key']}: {ts_type(a['type'])}" + (" | null" if a["optional"] else "")
                           for a in c["args"])
        payload = ("{ " + ", ".join(a["key"] for a in c["args"]) + " }") if c["args"] else None
        call_args = f'"{c["name"]}"' + (f", {payload}" if payload else "")
        kind = c["result"]["kind"]
        if kind == "fallible":
            ret = f"Promise<CommandResult<{ts_type(c['result']['type'])}>>"
            body = f"return callWrapped({call_args});"
        elif kind == "value":
            ret = f"Promise<{ts_type(c['result']['type'])}>"
            body = f"return callPlain({call_args});"
        else:
            ret = "Promise<void>"
            body = f"return callNothing({call_args});"
        if c["doc"]:
            lines.append("  /**")
            lines += [f"   *{l}" for l in c["doc"].split("\n")]
            lines.append("   */")
        lines.append(f"  async {camel(c['name'])}({params}): {ret} {{")
        lines.append(f"    {body}")
        lines.append("  },")
    lines += ["};", "", "export type Commands = typeof commands;", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 4 or argv[2] not in ("--cpp", "--ts", "--check-ts"):
        sys.stderr.write(__doc__)
        return 2
    commands = load(argv[1])
    if argv[2] == "--cpp":
        with open(argv[3], "w", encoding="utf-8") as out:
            write_cpp(commands, out)
    elif argv[2] == "--ts":
        with open(argv[3], "w", encoding="utf-8") as out:
            out.write(ts_text(commands))
    else:
        with open(argv[3], encoding="utf-8") as f:
            if f.read() != ts_text(commands):
                sys.stderr.write(f"{argv[3]} is stale: regenerate it with --ts\n")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
