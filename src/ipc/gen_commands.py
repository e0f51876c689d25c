#!/usr/bin/python3
"""Writes the command table (C++) and the UI's command methods (TypeScript) from commands.json,
and the type descriptions (C++) and the UI's record types (TypeScript) from types.json.

  gen_commands.py MANIFEST --cpp OUT.cpp     the routing table and descriptions
  gen_commands.py MANIFEST --ts OUT.ts       the UI's typed methods
  gen_commands.py MANIFEST --check-ts FILE   fails when FILE is not what --ts would write
  gen_commands.py MANIFEST TYPES --types-cpp OUT.hpp OUT.cpp   type identities and descriptions
  gen_commands.py MANIFEST TYPES --types-ts OUT.ts             the UI's record types
  gen_commands.py MANIFEST TYPES --check-types-ts FILE
  gen_commands.py MANIFEST TYPES --goldens-ts GOLDENS OUT.ts   each golden assigned to its type
  gen_commands.py MANIFEST TYPES --check-goldens-ts GOLDENS FILE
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


SCALARS = {
    "bool": ("Bool", "boolean"), "string": ("String", "string"), "unit": ("Unit", "null"),
    "i32": ("I32", "number"), "i64": ("I64", "number"), "u16": ("U16", "number"),
    "u32": ("U32", "number"), "u64": ("U64", "number"), "size": ("Usize", "number"),
    "f32": ("F32", "number"), "f64": ("F64", "number"),
}
WRAPPERS = {"list<": "List", "optional<": "Nullable", "map<": "Map"}


def fnv1a(text):
    h = 0xcbf29ce484222325
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def kebab(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "-", name).lower()


def load_types(path):
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    types = manifest["types"]
    names = [t["name"] for t in types]
    if len(set(names)) != len(names):
        fail("types.json: a type is declared twice")
    declared = set(names)

    def check(notation, where):
        for prefix in WRAPPERS:
            if notation.startswith(prefix) and notation.endswith(">"):
                return check(notation[len(prefix):-1], where)
        if notation not in SCALARS and notation not in declared:
            fail(f"{where}: no type {notation!r}")

    for t in types:
        kinds = [k for k in ("record", "enum", "map") if k in t]
        if len(kinds) != 1:
            fail(f"{t['name']}: needs exactly one of record, enum, map")
        for field in t.get("record", []):
            check(field["type"], f"{t['name']}.{field['key']}")
        for v in t.get("enum", []):
            for field in v.get("fields", []):
                check(field["type"], f"{t['name']}::{v['name']}.{field['key']}")
        if "map" in t:
            check(t["map"], t["name"])
    for e in manifest["events"]:
        if kebab(e["type"]) != e["name"] or e["type"] not in declared:
            fail(f"event {e['name']} does not name its payload type")
    return types, manifest["events"]


def check_command_types(commands, types):
    declared = {t["name"] for t in types}

    def check(notation, where):
        for prefix in WRAPPERS:
            if notation.startswith(prefix) and notation.endswith(">"):
                return check(notation[len(prefix):-1], where)
        if notation not in SCALARS and notation not in declared:
            fail(f"{where}: type {notation!r} is not in types.json")

    for c in commands:
        for a in c["args"]:
            check(a["type"], f"{c['name']}({a['key']})")
        if "type" in c["result"]:
            check(c["result"]["type"], c["name"])


def cpp_wire(notation):
    for prefix, kind in WRAPPERS.items():
        if notation.startswith(prefix) and notation.endswith(">"):
            return f"WireType::wrap(K::{kind}, {cpp_wire(notation[len(prefix):-1])})"
    if notation in SCALARS:
        return f"WireType::scalar(K::{SCALARS[notation][0]})"
    return f"def_{notation}(c)"


def cpp_fields(fields, target):
    out = []
    for fl in fields:
        out.append(f"    {target}.push_back(Field{{{cpp_string(fl['key'])}, {cpp_string(fl.get('doc', ''))}, "
                   f"{'true' if fl.get('optional') else 'false'}, {cpp_wire(fl['type'])}}});")
    return out


def write_types(commands, types, events, hpp_path, cpp_path):
    hpp = [
        "// Generated from src/ipc/types.json by src/ipc/gen_commands.py; do not edit.",
        "#pragma once",
        "#include <array>",
        "#include <string_view>",
        "",
        '#include "ipc/type_collection.hpp"',
        "",
        "namespace murvelle::ipc {",
        "namespace type_ids {",
    ]
    for t in types:
        hpp.append(f"inline constexpr TypeId {t['name']}{{\"{t['name']}\", "
                   f"0x{fnv1a(t['module'] + '::' + t['name']):016x}ULL}};")
    hpp += ["}  // namespace type_ids", "",
            "struct TypedEventSpec {", "  std::string_view name;", "  TypeId payload;", "};",
            "// The typed events in registration order.",
            f"inline constexpr std::array<TypedEventSpec, {len(events)}> kTypedEvents{{{{"]
    for e in events:
        hpp.append(f"    {{\"{e['name']}\", type_ids::{e['type']}}},")
    hpp += ["}};", "", "}  // namespace murvelle::ipc", ""]

    cpp = [
        "// Generated from src/ipc/types.json and commands.json by src/ipc/gen_commands.py; do not edit.",
        '#include "ipc/generated/type_ids.hpp"',
        "",
        "#include <algorithm>",
        "",
        "namespace murvelle::ipc {",
        "namespace {",
        "",
        "using K = WireType::Kind;",
        "using namespace std::string_view_literals;",
        "",
    ]
    cpp += [f"WireType def_{t['name']}(TypeCollection& c);" for t in types]
    cpp.append("")
    for t in types:
        name = t["name"]
        cpp += [
            f"WireType def_{name}(TypeCollection& c) {{",
            f"  const TypeId id = type_ids::{name};",
            "  if (!c.reserve(id)) return WireType::reference(id);",
            f"  NamedType t{{id, {cpp_string(t.get('doc', ''))}, {cpp_string(t['module'])}, RecordBody{{}}}};",
        ]
        if "record" in t:
            cpp.append("  RecordBody body;")
            cpp += cpp_fields(t["record"], "body.fields")
        elif "map" in t:
            cpp.append(f"  MapBody body{{{cpp_wire(t['map'])}}};")
        else:
            tag = f"std::string({cpp_string(t['tag'])})" if "tag" in t else "std::nullopt"
            cpp.append(f"  EnumBody body{{{tag}, {{}}}};")
            for v in t["enum"]:
                if "fields" in v:
                    cpp.append("  {")
                    cpp.append("    std::vector<Field> fields;")
                    cpp += ["  " + l for l in cpp_fields(v["fields"], "fields")]
                    cpp.append(f"    body.variants.push_back(Variant{{{cpp_string(v['name'])}, "
                               f"{cpp_string(v.get('doc', ''))}, std::move(fields)}});")
                    cpp.append("  }")
                else:
                    cpp.append(f"  body.variants.push_back(Variant{{{cpp_string(v['name'])}, "
                               f"{cpp_string(v.get('doc', ''))}, std::nullopt}});")
        cpp += ["  t.body = std::move(body);", "  c.store(std::move(t));",
                "  return WireType::reference(id);", "}", ""]
    cpp.append(f"constexpr std::array<std::string_view, {len(types)}> kNames{{" +
               ", ".join(f'"{t["name"]}"sv' for t in types) + "};")
    cpp += ["", "}  // namespace", "",
            "std::span<const std::string_view> declared_type_names() { return kNames; }", "",
            "std::optional<WireType> define_named(TypeCollection& c, std::string_view name) {"]
    for t in types:
        cpp.append(f"  if (name == \"{t['name']}\"sv) return def_{t['name']}(c);")
    cpp += ["  return std::nullopt;", "}", "",
            "void collect_command_types(ContractBuilder& b) {",
            "  TypeCollection& c = b.types;"]
    for cmd in commands:
        r = cmd["result"]
        result = cpp_wire(r["type"]) if "type" in r else "WireType::scalar(K::Unit)"
        cpp.append("  {")
        cpp.append(f"    CommandDescription d{{{cpp_string(cmd['name'])}, {cpp_string(cmd['doc'])}, {{}}, "
                   f"WireType{{}}, {'true' if r['kind'] == 'fallible' else 'false'}, "
                   f"{'true' if cmd['async'] else 'false'}}};")
        for a in cmd["args"]:
            wire = cpp_wire(a["type"])
            if a["optional"]:
                wire = f"WireType::wrap(K::Nullable, {wire})"
            cpp.append(f"    d.args.push_back(ArgumentDescription{{{cpp_string(a['key'])}, {wire}}});")
        cpp.append(f"    d.result = {result};")
        cpp.append("    b.commands.push_back(std::move(d));")
        cpp.append("  }")
    cpp.append("  // Then the typed events, by name.")
    for e in sorted(events, key=lambda e: e["name"]):
        cpp.append(f"  b.events.emplace_back({cpp_string(e['name'])}, def_{e['type']}(c));")
    cpp += ["}", "", "}  // namespace murvelle::ipc", ""]
    with open(hpp_path, "w", encoding="utf-8") as out:
        out.write("\n".join(hpp))
    with open(cpp_path, "w", encoding="utf-8") as out:
        out.write("\n".join(cpp))


def ts_wire(notation, prefix_named=""):
    if notation.startswith("optional<"):
        return ts_wire(notation[len("optional<"):-1], prefix_named) + " | null"
    if notation.startswith("list<"):
        inner = ts_wire(notation[len("list<"):-1], prefix_named)
        return f"({inner})[]" if " " in inner else f"{inner}[]"
    if notation.startswith("map<"):
        return f"Record<string, {ts_wire(notation[len('map<'):-1], prefix_named)}>"
    if notation in SCALARS:
        return SCALARS[notation][1]
    return prefix_named + notation


def ts_doc(doc, indent):
    if not doc:
        return []
    return [f"{indent}/**"] + [f"{indent} *{l}" for l in doc.split("\n")] + [f"{indent} */"]


def ts_members(fields, indent):
    out = []
    for fl in fields:
        out += ts_doc(fl.get("doc", ""), indent)
        out.append(f"{indent}{fl['key']}{'?' if fl.get('optional') else ''}: {ts_wire(fl['type'])};")
    return out


def ts_types_text(types, events):
    lines = [
        "// Generated from src/ipc/types.json by src/ipc/gen_commands.py; do not edit.",
        "// Regenerate: /usr/bin/python3 src/ipc/gen_commands.py src/ipc/commands.json src/ipc/types.json \\",
        "//   --types-ts ui/src/shared/generated/types.ts",
        "",
    ]
    for t in types:
        lines += ts_doc(t.get("doc", ""), "")
        name = t["name"]
        if "record" in t:
            lines.append(f"export interface {name} {{")
            lines += ts_members(t["record"], "  ")
            lines.append("}")
        elif "map" in t:
            lines.append(f"export type {name} = Record<string, {ts_wire(t['map'])}>;")
        elif "tag" in t:
            lines.append(f"export type {name} =")
            for v in t["enum"]:
                members = " ".join(f"{fl['key']}{'?' if fl.get('optional') else ''}: {ts_wire(fl['type'])};"
                                   for fl in v.get("fields", []))
                lines.append(f"  | {{ {t['tag']}: \"{v['name']}\"; {members} }}")
            lines[-1] += ";"
        else:
            lines.append(f"export type {name} =")
            for v in t["enum"]:
                if "fields" in v:
                    members = " ".join(f"{fl['key']}: {ts_wire(fl['type'])};" for fl in v["fields"])
                    lines.append(f"  | {{ {v['name']}: {{ {members} }} }}")
                else:
                    lines.append(f"  | \"{v['name']}\"")
            lines[-1] += ";"
        lines.append("")
    lines.append("// Typed events: page-side property name, event name and payload.")
    lines.append("export interface TypedEvents {")
    for e in events:
        prop = e["type"][0].lower() + e["type"][1:]
        lines.append(f"  {prop}: {{ name: \"{e['name']}\"; payload: {e['type']} }};")
    lines.append("}")
    lines.append("export const typedEventNames = {")
    for e in events:
        prop = e["type"][0].lower() + e["type"][1:]
        lines.append(f"  {prop}: \"{e['name']}\",")
    lines.append("} as const;")
    lines.append("")
    return "\n".join(lines)


def load_goldens(path):
    cases = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            name, notation, text = line.split(" ", 2)
            json.loads(text)
            cases.append((name, notation, text))
    return cases


def goldens_ts_text(cases):
    lines = [
        "// Generated from tests/ipc/goldens.txt by src/ipc/gen_commands.py; do not edit.",
        "// Each back-end writer's output assigned to its type: a missing, extra or mistyped member",
        "// fails to compile.",
        'import type * as T from "./types";',
        "",
    ]
    for name, notation, text in cases:
        camel_name = re.sub(r"_([a-z0-9])", lambda m: m.group(1).upper(), name)
        lines.append(f"export const {camel_name}: {ts_wire(notation, 'T.')} = {text};")
    lines.append("")
    return "\n".join(lines)


def compare(path, text, how):
    with open(path, encoding="utf-8") as f:
        if f.read() != text:
            sys.stderr.write(f"{path} is stale: regenerate it with {how}\n")
            return 1
    return 0


def main(argv):
    if len(argv) == 4 and argv[2] in ("--cpp", "--ts", "--check-ts"):
        commands = load(argv[1])
        if argv[2] == "--cpp":
            with open(argv[3], "w", encoding="utf-8") as out:
                write_cpp(commands, out)
        elif argv[2] == "--ts":
            with open(argv[3], "w", encoding="utf-8") as out:
                out.write(ts_text(commands))
        else:
            return compare(argv[3], ts_text(commands), "--ts")
        return 0
    modes = {"--types-cpp": 2, "--types-ts": 1, "--check-types-ts": 1, "--goldens-ts": 2,
             "--check-goldens-ts": 2}
    if len(argv) < 4 or argv[3] not in modes or len(argv) != 4 + modes[argv[3]]:
        sys.stderr.write(__doc__)
        return 2
    commands = load(argv[1])
    types, events = load_types(argv[2])
    check_command_types(commands, types)
    mode, rest = argv[3], argv[4:]
    if mode == "--types-cpp":
        write_types(commands, types, events, rest[0], rest[1])
    elif mode == "--types-ts":
        with open(rest[0], "w", encoding="utf-8") as out:
            out.write(ts_types_text(types, events))
    elif mode == "--check-types-ts":
        return compare(rest[0], ts_types_text(types, events), "--types-ts")
    elif mode == "--goldens-ts":
        with open(rest[1], "w", encoding="utf-8") as out:
            out.write(goldens_ts_text(load_goldens(rest[0])))
    else:
        return compare(rest[1], goldens_ts_text(load_goldens(rest[0])), "--goldens-ts")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
