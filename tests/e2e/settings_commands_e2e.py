#!/usr/bin/env python3
"""Settings commands of the real program through its window's bridge (WebKitWebDriver).

Usage: settings_commands_e2e.py BINARY MANIFEST   (run under with_xvfb.sh)
Checks: every settings, binding, keyboard, post-processing, transcription-source and model
runtime command that takes a required argument, sent {}, is refused with the missing-key text
of its first required key; a language change is answered by get_app_settings and kept in the
settings file; after set_log_level "error" no warning or info record reaches the log file,
and after set_log_level "warn" warnings do again. Ends with the line "N passed, N failed".
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_driver import drive, report  # noqa: E402

# The application, settings, binding, keyboard, post-processing, transcription-source and
# model runtime commands (the audio, history, download and model-list ones live elsewhere).
COMMANDS = """
trigger_update_check show_main_window_command cancel_operation is_portable get_app_dir_path get_app_settings
get_default_settings get_log_dir_path set_log_level open_recordings_folder
change_ptt_setting change_audio_feedback_setting change_audio_feedback_volume_setting change_sound_theme_setting
change_theme_setting change_start_hidden_setting change_autostart_setting change_translate_to_english_setting
change_selected_language_setting change_overlay_position_setting change_overlay_style_setting
change_debug_mode_setting change_word_correction_threshold_setting change_extra_recording_buffer_setting
change_paste_delay_ms_setting change_paste_delay_after_ms_setting change_reliable_paste_setting
change_paste_method_setting get_available_typing_tools change_typing_tool_setting
change_external_script_path_setting change_clipboard_handling_setting change_auto_submit_setting
change_auto_submit_key_setting change_experimental_enabled_setting change_mute_while_recording_setting
change_append_trailing_space_setting change_lazy_stream_close_setting change_vad_enabled_setting
change_filler_word_removal_enabled_setting change_app_language_setting change_update_checks_setting
change_show_whats_new_on_update_setting change_whats_new_last_seen_version_setting change_show_tray_icon_setting
change_binding reset_binding suspend_all_bindings resume_all_bindings
change_keyboard_implementation_setting get_keyboard_implementation initialize_input_simulation initialize_shortcuts
change_post_process_enabled_setting change_post_process_base_url_setting change_post_process_api_key_setting
change_post_process_model_setting set_post_process_provider fetch_post_process_models add_post_process_prompt
update_post_process_prompt delete_post_process_prompt set_post_process_selected_prompt update_custom_words
change_transcription_source_setting change_api_key_setting change_api_model_setting change_api_endpoint_setting
change_api_prompt_setting add_llm_config update_llm_config remove_llm_config reorder_llm_configs transcribe_file
get_file_transcription_entries
set_model_unload_timeout get_model_load_status unload_model_manually
""".split()


def missing_key_checks(manifest_path):
    with open(manifest_path) as f:
        manifest = json.load(f)
    entries = manifest["commands"] if isinstance(manifest, dict) else manifest
    by_name = {c["name"]: c for c in entries}
    checks = []
    for name in COMMANDS:
        spec = by_name[name]  # a name missing from the manifest fails the run
        required = [a["key"] for a in spec["args"] if not a["optional"]]
        if required:
            k = required[0]
            checks.append((name, f"invalid args `{k}` for command `{name}`: command {name} missing required key {k}"))
    return checks


def settings_checks(manifest):
    def body(invoke, check, _session):
        for name, expected in missing_key_checks(manifest):
            ok, value = invoke(name, {})
            check(f"{name} {{}} -> missing key", not ok and value == expected, f"got {ok} {value!r}")

        ok, value = invoke("change_app_language_setting", {"language": "de"})
        check("change_app_language_setting de", ok and value is None, repr(value))
        ok, value = invoke("get_app_settings", {})
        check("get_app_settings shows de", ok and value.get("app_language") == "de", repr(value)[:200])
        ok, data_dir = invoke("get_app_dir_path", {})
        try:
            with open(os.path.join(data_dir, "settings_store.json")) as f:
                stored = json.load(f)["settings"]["app_language"]
        except (OSError, KeyError, TypeError, ValueError) as e:
            stored = f"unreadable: {e}"
        check("settings_store.json holds de", stored == "de", repr(stored))

        ok, log_dir = invoke("get_log_dir_path", {})
        log_file = os.path.join(str(log_dir), "murvelle.log")
        ok, value = invoke("set_log_level", {"level": "error"})
        check("set_log_level error", ok and value is None, repr(value))
        start = os.path.getsize(log_file) if os.path.exists(log_file) else 0
        # A back-end warning (an unknown theme falls back), then work that logs at info and debug.
        invoke("change_theme_setting", {"theme": "e2e below error level"})
        invoke("change_app_language_setting", {"language": "fr"})
        invoke("get_app_settings", {})
        ok, value = invoke("set_log_level", {"level": "warn"})
        check("set_log_level warn", ok and value is None, repr(value))
        logged = invoke("change_theme_setting", {"theme": "e2e at warn level"})
        tail = ""
        for _ in range(50):  # the second warning is the sign that the writes have landed
            with open(log_file, errors="replace") as f:
                f.seek(start)
                tail = f.read()
            if "e2e at warn level" in tail:
                break
            time.sleep(0.1)
        check("records at the new level reach the log", "e2e at warn level" in tail,
              f"{log_file}: {logged!r} {tail[-300:]!r}")
        check("the warning below error level was dropped", "e2e below error level" not in tail, tail[-300:])
        lower = [line for line in tail.splitlines()
                 if any(f"][{lv}] " in line for lv in ("INFO", "DEBUG", "TRACE"))
                 or ("][WARN] " in line and "e2e at warn level" not in line)]
        check("no record below each level while it held", not lower, repr(lower[:3]))

        # The main window's autostart commands work the user's XDG autostart entry.
        entry = os.path.join(os.environ["HOME"], ".config", "autostart", "com.ostrel58.murvelle.desktop")
        for command, want, there in (("is_enabled", False, False), ("enable", None, True), ("is_enabled", True, True),
                                     ("disable", None, False), ("is_enabled", False, False)):
            ok, value = invoke("plugin:autostart|" + command, {})
            check(f"plugin:autostart|{command} -> {want!r}", ok and value == want and os.path.exists(entry) == there,
                  f"got {ok} {value!r}, entry there: {os.path.exists(entry)}")
    return body


def main():
    binary, manifest = os.path.realpath(sys.argv[1]), sys.argv[2]
    return report(drive(binary, settings_checks(manifest)))


if __name__ == "__main__":
    sys.exit(main())
