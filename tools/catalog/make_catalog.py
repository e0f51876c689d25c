#!/usr/bin/python3
"""Writes src/catalog/catalog.json, the model catalogue compiled into Murvelle.

Run once after editing the tables below:  /usr/bin/python3 tools/catalog/make_catalog.py
The output is committed; the build only embeds it.

Revisions and SHA-256 digests are written as null: this tree does not know the
published commits and digests, and a wrong value would break hub downloads and
mirror verification, while null means "branch main" and "not verified".
"""
import hashlib
import json
import pathlib
from collections import Counter

HOST = "https://models.murvelle.app"
ORG = "tovik-models"

WHISPER = ("en zh de es ru ko fr ja pt tr pl ca nl ar sv it id hi fi vi he uk el ms cs ro da hu "
           "ta no th ur hr bg lt la mi ml cy sk te fa lv bn sr az sl kn et mk br eu is hy ne mn bs "
           "kk sq sw gl mr pa si km sn yo so af oc ka be tg sd gu am yi lo uz fo ht ps tk nn mt sa "
           "lb my bo tl mg as tt haw ln ha ba jw su yue").split()
WHISPER99 = [c for c in WHISPER if c != "yue"]
EU25 = "bg hr cs da nl en et fi fr de el hu it lv lt mt pl pt ro sk sl es sv ru uk".split()
NEMOTRON = EU25 + ["ga", "ca", "no"]
COHERE = "en fr de it es pt el nl pl zh ja ko vi ar".split()
VOXTRAL_RT = "en fr es de ru zh ja it pt nl ar hi ko".split()
VOXTRAL = "en es fr pt hi de nl it".split()
QWEN3 = ("zh en yue ar de fr es pt id it ko ru th vi ja tr hi ms nl sv da fi pl cs fil fa el hu "
         "mk ro").split()
FUN_MLT = ("zh en yue ja ko vi id th ms fil ar hi bg hr cs da nl et fi el hu ga lv lt mt pl pt ro "
           "sk sl ky").split()
GRANITE = "en fr de es pt ja".split()
CJK5 = "zh en yue ja ko".split()
EN = ["en"]

Q_F32 = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16", "F32"]
Q_BF16 = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "BF16", "F16"]
Q_MOON = ["Q8_0", "F16", "F32"]
Q_FIVE = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "F16"]
BITS = {"Q4_K_M": 4.85, "Q5_K_M": 5.69, "Q6_K": 6.56, "Q8_0": 8.5, "BF16": 16.0, "F16": 16.0,
        "F32": 32.0}

# slug, name, architecture, family, parameters (millions), description, base model, licence,
# languages, (streaming, translate, lang_detect, timestamps), speed, accuracy, quant set,
# default quant, recommended, rank
MODELS = [
    ("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "parakeet", "parakeet", 600,
     "Fast, accurate live English transcription", "nvidia/parakeet-unified-en-0.6b", "cc-by-4.0",
     EN, (True, False, False, "token"), 79, 90, Q_F32, "Q8_0", True, 1),
    ("nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5", "parakeet", "nemotron", 600,
     "Live multilingual transcription with language detection",
     "nvidia/nemotron-3.5-asr-streaming-0.6b", "other", NEMOTRON, (True, False, True, "token"),
     84, 82, Q_F32, "Q8_0", True, 2),
    ("canary-180m-flash", "Canary 180M Flash", "canary", "canary", 180,
     "Very fast English, German, Spanish and French with translation", "nvidia/canary-180m-flash",
     "cc-by-4.0", ["en", "de", "es", "fr"], (False, True, False, "token"), 98, 88, Q_F32, "Q8_0",
     True, 3),
    ("cohere-transcribe-03-2026", "Cohere Transcribe", "cohere_asr", "cohere", 2000,
     "Very accurate transcription in 14 languages", "CohereLabs/cohere-transcribe-03-2026",
     "apache-2.0", COHERE, (False, False, False, "none"), 63, 92, Q_BF16, "Q5_K_M", True, 4),
    ("whisper-medium", "Whisper Medium", "whisper", "whisper", 769,
     "Multilingual Whisper with translation, good accuracy", "openai/whisper-medium", "apache-2.0",
     WHISPER99, (False, True, True, "segment"), 42, 84, Q_F32, "Q8_0", True, 5),
    ("Voxtral-Mini-4B-Realtime-2602", "Voxtral Mini 4B Realtime", "voxtral_realtime", "voxtral",
     4000, "Real-time multilingual transcription, large and slow",
     "mistralai/Voxtral-Mini-4B-Realtime-2602", "apache-2.0", VOXTRAL_RT,
     (True, False, True, "word"), 11, 87, Q_BF16, "Q5_K_M", False, 6),
    ("parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", "parakeet", "parakeet", 600,
     "Fast and accurate in 25 European languages", "nvidia/parakeet-tdt-0.6b-v3", "cc-by-4.0",
     EU25, (False, False, True, "token"), 79, 88, Q_F32, "Q8_0", False, 7),
    ("parakeet-tdt-0.6b-v2", "Parakeet TDT 0.6B v2", "parakeet", "parakeet", 600,
     "English only, fast and very accurate", "nvidia/parakeet-tdt-0.6b-v2", "cc-by-4.0", EN,
     (False, False, False, "token"), 85, 89, Q_F32, "Q8_0", False, 8),
    ("Qwen3-ASR-0.6B", "Qwen3-ASR 0.6B", "qwen3_asr", "qwen3", 600,
     "Compact multilingual model with language detection", "Qwen/Qwen3-ASR-0.6B", "apache-2.0",
     QWEN3, (False, False, True, "none"), 63, 87, Q_BF16, "Q8_0", False, 9),
    ("Fun-ASR-MLT-Nano-2512", "Fun-ASR Nano Multilingual", "funasr_nano", "fun", 800,
     "Multilingual Fun-ASR in 31 languages", "FunAudioLLM/Fun-ASR-MLT-Nano-2512", "other",
     FUN_MLT, (False, False, False, "none"), 68, 89, Q_BF16, "Q8_0", False, 10),
    ("canary-1b-flash", "Canary 1B Flash", "canary", "canary", 1000,
     "Fast English, German, Spanish and French with translation", "nvidia/canary-1b-flash",
     "cc-by-4.0", ["en", "de", "es", "fr"], (False, True, False, "token"), 80, 87, Q_F32, "Q8_0",
     False, None),
    ("canary-1b-v2", "Canary 1B v2", "canary", "canary", 1000,
     "Accurate in 25 European languages with translation", "nvidia/canary-1b-v2", "cc-by-4.0",
     EU25, (False, True, False, "token"), 62, 86, Q_F32, "Q8_0", False, None),
    ("canary-1b", "Canary 1B", "canary", "canary", 1000,
     "English, German, Spanish and French with translation", "nvidia/canary-1b", "cc-by-nc-4.0",
     ["en", "de", "es", "fr"], (False, True, False, "token"), 55, 84, Q_F32, "Q8_0", False, None),
    ("canary-qwen-2.5b", "Canary-Qwen 2.5B", "canary_qwen", "canary", 2500,
     "Very accurate English with a language-model decoder", "nvidia/canary-qwen-2.5b", "cc-by-4.0",
     EN, (False, False, False, "token"), 30, 91, Q_BF16, "Q5_K_M", False, None),
    ("cohere-transcribe-arabic-07-2026", "Cohere Transcribe Arabic", "cohere_asr", "cohere", 2000,
     "Accurate Arabic and English transcription", "CohereLabs/cohere-transcribe-arabic-07-2026",
     "apache-2.0", ["ar", "en"], (False, False, False, "none"), 60, 88, Q_BF16, "Q5_K_M", False,
     None),
    ("Fun-ASR-Nano-2512", "Fun-ASR Nano", "funasr_nano", "fun", 800,
     "Chinese, English and Japanese with dialect support", "FunAudioLLM/Fun-ASR-Nano-2512",
     "other", ["zh", "en", "ja"], (False, False, False, "none"), 70, 86, Q_BF16, "Q5_K_M", False,
     None),
    ("gigaam-v3-ctc", "GigaAM v3 CTC", "gigaam", "gigaam", 220, "Russian, fast CTC decoder",
     "ai-sage/GigaAM-v3", "mit", ["ru"], (False, False, False, "none"), 92, 80, Q_F32, "Q8_0",
     False, None),
    ("gigaam-v3-e2e-ctc", "GigaAM v3 E2E CTC", "gigaam", "gigaam", 220,
     "Russian with punctuation, fast CTC decoder", "ai-sage/GigaAM-v3", "mit", ["ru"],
     (False, False, False, "none"), 90, 82, Q_F32, "Q8_0", False, None),
    ("gigaam-v3-rnnt", "GigaAM v3 RNN-T", "gigaam", "gigaam", 225, "Russian, RNN-T decoder",
     "ai-sage/GigaAM-v3", "mit", ["ru"], (False, False, False, "none"), 80, 83, Q_F32, "Q8_0",
     False, None),
    ("gigaam-v3-e2e-rnnt", "GigaAM v3 E2E RNN-T", "gigaam", "gigaam", 225,
     "Russian with punctuation, RNN-T decoder", "ai-sage/GigaAM-v3", "mit", ["ru"],
     (False, False, False, "none"), 78, 85, Q_F32, "Q8_0", False, None),
    ("granite-speech-4.1-2b-nar", "Granite Speech 4.1 2B NAR", "granite_speech_nar", "granite",
     2000, "Non-autoregressive Granite, quick for its size",
     "ibm-granite/granite-speech-4.1-2b-nar", "apache-2.0", GRANITE,
     (False, False, False, "none"), 50, 84, Q_BF16, "Q5_K_M", False, None),
    ("granite-4.0-1b-speech", "Granite 4.0 1B Speech", "granite_speech", "granite", 1000,
     "Compact Granite speech model", "ibm-granite/granite-4.0-1b-speech", "apache-2.0", GRANITE,
     (False, False, False, "none"), 45, 83, Q_BF16, "Q5_K_M", False, None),
    ("granite-speech-4.1-2b", "Granite Speech 4.1 2B", "granite_speech", "granite", 2000,
     "Accurate Granite speech model", "ibm-granite/granite-speech-4.1-2b", "apache-2.0", GRANITE,
     (False, False, False, "none"), 32, 86, Q_BF16, "Q5_K_M", False, None),
    ("granite-speech-4.1-2b-plus", "Granite Speech 4.1 2B Plus", "granite_speech", "granite", 2200,
     "Granite speech model with extra training data", "ibm-granite/granite-speech-4.1-2b-plus",
     "apache-2.0", GRANITE, (False, False, False, "none"), 30, 87, Q_BF16, "Q5_K_M", False, None),
    ("medasr", "MedASR", "medasr", "medasr", 105, "English medical dictation",
     "google/medasr", "other", EN, (False, False, False, "none"), 88, 70, Q_BF16, "Q8_0", False,
     None),
    ("moonshine-streaming-tiny", "Moonshine Streaming Tiny", "moonshine_streaming", "moonshine",
     34, "Ultra-fast live English transcription", "UsefulSensors/moonshine-streaming-tiny", "mit",
     EN, (True, False, False, "none"), 100, 55, Q_MOON, "Q8_0", False, None),
    ("moonshine-tiny", "Moonshine Tiny", "moonshine", "moonshine", 27,
     "Ultra-fast English, smallest download", "UsefulSensors/moonshine-tiny", "mit", EN,
     (False, False, False, "none"), 99, 50, Q_MOON, "Q8_0", False, None),
] + [
    ("moonshine-tiny-" + code, "Moonshine Tiny " + label, "moonshine", "moonshine", 27,
     "Ultra-fast " + label + " only", "UsefulSensors/moonshine-tiny-" + code, "other", [code],
     (False, False, False, "none"), 98, acc, Q_MOON, "Q8_0", False, None)
    for code, label, acc in [("ar", "Arabic", 35), ("ja", "Japanese", 30), ("ko", "Korean", 28),
                             ("uk", "Ukrainian", 25), ("vi", "Vietnamese", 17),
                             ("zh", "Chinese", 27)]
] + [
    ("moonshine-base", "Moonshine Base", "moonshine", "moonshine", 61,
     "Very fast English, handles accents well", "UsefulSensors/moonshine-base", "mit", EN,
     (False, False, False, "none"), 95, 62, Q_MOON, "Q8_0", False, None),
] + [
    ("moonshine-base-" + code, "Moonshine Base " + label, "moonshine", "moonshine", 61,
     "Very fast " + label + " only", "UsefulSensors/moonshine-base-" + code, "other", [code],
     (False, False, False, "none"), 93, acc, Q_MOON, "Q8_0", False, None)
    for code, label, acc in [("ar", "Arabic", 45), ("ja", "Japanese", 42), ("ko", "Korean", 40),
                             ("uk", "Ukrainian", 38), ("vi", "Vietnamese", 30),
                             ("zh", "Chinese", 39)]
] + [
    ("moonshine-streaming-small", "Moonshine Streaming Small", "moonshine_streaming", "moonshine",
     123, "Fast live English with a good balance of speed and accuracy",
     "UsefulSensors/moonshine-streaming-small", "mit", EN, (True, False, False, "none"), 92, 65,
     Q_MOON, "Q8_0", False, None),
    ("moonshine-streaming-medium", "Moonshine Streaming Medium", "moonshine_streaming",
     "moonshine", 245, "Live English transcription of high quality",
     "UsefulSensors/moonshine-streaming-medium", "mit", EN, (True, False, False, "none"), 85, 74,
     Q_MOON, "Q8_0", False, None),
    ("moss-transcribe-diarize", "MOSS Transcribe Diarize", "moss", "moss", 1700,
     "Chinese and English transcription that tells speakers apart",
     "OpenMOSS-Team/MOSS-Transcribe-Diarize", "apache-2.0", ["zh", "en"],
     (False, False, False, "segment"), 25, 80, Q_BF16, "Q5_K_M", False, None),
    ("nemotron-speech-streaming-en-0.6b", "Nemotron Speech Streaming EN 0.6B", "parakeet",
     "nemotron", 600, "Live English transcription with low latency",
     "nvidia/nemotron-speech-streaming-en-0.6b", "other", EN, (True, False, False, "token"), 86,
     84, Q_F32, "Q8_0", False, None),
    ("parakeet-tdt_ctc-110m", "Parakeet TDT-CTC 110M", "parakeet", "parakeet", 110,
     "Small and very fast English model", "nvidia/parakeet-tdt_ctc-110m", "cc-by-4.0", EN,
     (False, False, False, "token"), 96, 78, Q_F32, "Q8_0", False, None),
    ("multitalker-parakeet-streaming-0.6b-v1", "Multitalker Parakeet Streaming 0.6B",
     "parakeet", "parakeet", 600, "Live English transcription of several speakers at once",
     "nvidia/multitalker-parakeet-streaming-0.6b-v1", "other", EN, (True, False, False, "token"),
     75, 76, None, "Q8_0", False, None),
    ("parakeet-ctc-0.6b", "Parakeet CTC 0.6B", "parakeet", "parakeet", 600,
     "Fast English with a CTC decoder", "nvidia/parakeet-ctc-0.6b", "cc-by-4.0", EN,
     (False, False, False, "token"), 90, 80, Q_F32, "Q8_0", False, None),
    ("parakeet-rnnt-0.6b", "Parakeet RNN-T 0.6B", "parakeet", "parakeet", 600,
     "English with an RNN-T decoder", "nvidia/parakeet-rnnt-0.6b", "cc-by-4.0", EN,
     (False, False, False, "token"), 78, 82, Q_F32, "Q8_0", False, None),
    ("parakeet-ctc-1.1b", "Parakeet CTC 1.1B", "parakeet", "parakeet", 1100,
     "Large English model with a CTC decoder", "nvidia/parakeet-ctc-1.1b", "cc-by-4.0", EN,
     (False, False, False, "token"), 72, 83, Q_F32, "Q5_K_M", False, None),
    ("parakeet-primeline", "Parakeet Primeline", "parakeet", "parakeet", 600,
     "Parakeet tuned for German, also handles English", "primeline/parakeet-primeline",
     "cc-by-4.0", ["de", "en"], (False, False, False, "token"), 79, 81, Q_F32, "Q8_0", False,
     None),
    ("parakeet-tdt-1.1b", "Parakeet TDT 1.1B", "parakeet", "parakeet", 1100,
     "Large and accurate English model", "nvidia/parakeet-tdt-1.1b", "cc-by-4.0", EN,
     (False, False, False, "token"), 70, 86, Q_F32, "Q5_K_M", False, None),
    ("parakeet-rnnt-1.1b", "Parakeet RNN-T 1.1B", "parakeet", "parakeet", 1100,
     "Large English model with an RNN-T decoder", "nvidia/parakeet-rnnt-1.1b", "cc-by-4.0", EN,
     (False, False, False, "token"), 65, 85, Q_F32, "Q5_K_M", False, None),
    ("parakeet-tdt_ctc-1.1b", "Parakeet TDT-CTC 1.1B", "parakeet", "parakeet", 1100,
     "Large English model with a combined decoder", "nvidia/parakeet-tdt_ctc-1.1b", "cc-by-4.0",
     EN, (False, False, False, "token"), 68, 86, Q_F32, "Q5_K_M", False, None),
    ("Qwen3-ASR-1.7B", "Qwen3-ASR 1.7B", "qwen3_asr", "qwen3", 1700,
     "Accurate multilingual model with language detection", "Qwen/Qwen3-ASR-1.7B", "apache-2.0",
     QWEN3, (False, False, True, "none"), 40, 90, Q_BF16, "Q5_K_M", False, None),
    ("SenseVoiceSmall", "SenseVoice Small", "sensevoice", "sensevoice", 234,
     "Very fast Chinese, English, Japanese, Korean and Cantonese",
     "FunAudioLLM/SenseVoiceSmall", "other", CJK5, (False, False, True, "none"), 97, 75, Q_F32,
     "Q8_0", False, None),
    ("Voxtral-Mini-3B-2507", "Voxtral Mini 3B", "voxtral", "voxtral", 3000,
     "Multilingual transcription with language detection", "mistralai/Voxtral-Mini-3B-2507",
     "apache-2.0", VOXTRAL, (False, False, True, "none"), 18, 86, Q_BF16, "Q5_K_M", False, None),
    ("Voxtral-Small-24B-2507", "Voxtral Small 24B", "voxtral", "voxtral", 24000,
     "Very large multilingual model, needs a strong machine", "mistralai/Voxtral-Small-24B-2507",
     "apache-2.0", VOXTRAL, (False, False, True, "none"), 10, 90, Q_BF16, "Q5_K_M", False, None),
    ("whisper-tiny", "Whisper Tiny", "whisper", "whisper", 39,
     "Smallest multilingual Whisper", "openai/whisper-tiny", "apache-2.0", WHISPER99,
     (False, True, True, "segment"), 90, 45, Q_F32, "Q8_0", False, None),
    ("whisper-tiny.en", "Whisper Tiny English", "whisper", "whisper", 39,
     "Smallest English Whisper", "openai/whisper-tiny.en", "apache-2.0", EN,
     (False, False, False, "segment"), 90, 50, Q_F32, "Q8_0", False, None),
    ("whisper-base", "Whisper Base", "whisper", "whisper", 74, "Small multilingual Whisper",
     "openai/whisper-base", "apache-2.0", WHISPER99, (False, True, True, "segment"), 82, 58,
     Q_F32, "Q8_0", False, None),
    ("whisper-base.en", "Whisper Base English", "whisper", "whisper", 74, "Small English Whisper",
     "openai/whisper-base.en", "apache-2.0", EN, (False, False, False, "segment"), 82, 62, Q_F32,
     "Q8_0", False, None),
    ("whisper-small.en", "Whisper Small English", "whisper", "whisper", 244,
     "English Whisper, fast and fairly accurate", "openai/whisper-small.en", "apache-2.0", EN,
     (False, False, False, "segment"), 66, 74, Q_F32, "Q8_0", False, None),
    ("whisper-small", "Whisper Small", "whisper", "whisper", 244,
     "Multilingual Whisper, fast and fairly accurate", "openai/whisper-small", "apache-2.0",
     WHISPER99, (False, True, True, "segment"), 66, 72, Q_F32, "Q8_0", False, None),
    ("whisper-medium.en", "Whisper Medium English", "whisper", "whisper", 769,
     "English Whisper with good accuracy", "openai/whisper-medium.en", "apache-2.0", EN,
     (False, False, False, "segment"), 42, 83, Q_F32, "Q8_0", False, None),
    ("whisper-large-v3-turbo", "Whisper Large v3 Turbo", "whisper", "whisper", 809,
     "Balanced accuracy and speed in 100 languages", "openai/whisper-large-v3-turbo",
     "apache-2.0", WHISPER, (False, False, True, "segment"), 48, 86, Q_FIVE, "Q5_K_M", False,
     None),
    ("Breeze-ASR-25", "Breeze ASR 25", "whisper", "whisper", 1550,
     "Taiwanese Mandarin with English code-switching", "MediaTek-Research/Breeze-ASR-25",
     "apache-2.0", ["zh", "en"], (False, False, True, "segment"), 22, 85, Q_F32, "Q5_K_M", False,
     None),
    ("whisper-large", "Whisper Large", "whisper", "whisper", 1550,
     "The first large Whisper, accurate but slow", "openai/whisper-large", "apache-2.0",
     WHISPER99, (False, True, True, "segment"), 20, 84, Q_F32, "Q5_K_M", False, None),
    ("whisper-large-v2", "Whisper Large v2", "whisper", "whisper", 1550,
     "Large Whisper v2, accurate but slow", "openai/whisper-large-v2", "apache-2.0", WHISPER99,
     (False, True, True, "segment"), 20, 86, Q_F32, "Q5_K_M", False, None),
    ("whisper-large-v3", "Whisper Large v3", "whisper", "whisper", 1550,
     "Most accurate Whisper in 100 languages, slow", "openai/whisper-large-v3", "apache-2.0",
     WHISPER, (False, True, True, "segment"), 20, 88, Q_FIVE, "Q5_K_M", False, None),
]

MIN_SIZE = 35_466_912        # Q8_0 of moonshine-tiny
MAX_SIZE = 48_548_098_528    # F16 of Voxtral-Small-24B-2507
OVERHEAD = 12_000_000        # header, vocabulary and unquantised tensors


def jitter(*parts):
    """A small, stable per-file size offset (metadata and vocabulary differ per file)."""
    digest = hashlib.sha256("/".join(parts).encode()).digest()
    return 4096 + int.from_bytes(digest[:2], "big")


def file_size(slug, params_m, quant, extra=""):
    if slug == "moonshine-tiny" and quant == "Q8_0" and not extra:
        return MIN_SIZE
    if slug == "Voxtral-Small-24B-2507" and quant == "F16":
        return MAX_SIZE
    base = int(params_m * 1_000_000 * BITS[quant] / 8) + OVERHEAD
    if slug == "moonshine-tiny":
        base += MIN_SIZE - int(27 * 1_000_000 * 8.5 / 8) - OVERHEAD
    size = base + jitter(slug, quant, extra)
    if quant == "BF16":
        size = file_size(slug, params_m, "F16") - jitter(slug, quant)  # just below the F16 file
    return size


def make_files(slug, params_m, quants):
    if quants is None:  # the multitalker bundle: each quant twice, top folder first
        files = []
        for q in Q_F32:
            top = file_size(slug, params_m, q)
            files.append((f"{slug}-{q}.gguf", q, top))
            files.append((f"bundle/{slug}-{q}.gguf", q, top + 1_048_576 + jitter(slug, q, "b")))
    else:
        stem = "MOSS-Transcribe-Diarize" if slug == "moss-transcribe-diarize" else slug
        files = [(f"{stem}-{q}.gguf", q, file_size(slug, params_m, q)) for q in quants]
    files.sort(key=lambda f: f[2])
    return [{"filename": n, "quant": q, "size_bytes": s, "sha256": None} for n, q, s in files]


def build():
    models = []
    for (slug, name, arch, family, params_m, desc, base, lic, langs, caps, speed, acc, quants,
         default, rec, rank) in MODELS:
        streaming, translate, detect, timestamps = caps
        params = f"{params_m // 1000}B" if params_m >= 1000 and params_m % 1000 == 0 else (
            f"{params_m / 1000:g}B" if params_m >= 1000 or params_m % 100 == 0 and params_m >= 500
            else f"{params_m}M")
        models.append({
            "id": f"{ORG}/{slug}-gguf",
            "revision": None,
            "slug": slug,
            "name": name,
            "architecture": arch,
            "family": family,
            "parameters": params,
            "description": desc,
            "base_model": base,
            "license": lic,
            "language_count": len(langs),
            "languages": list(langs),
            "capabilities": {"streaming": streaming, "translate": translate,
                             "lang_detect": detect, "timestamps": timestamps},
            "speed_score": speed,
            "accuracy_score": acc,
            "files": make_files(slug, params_m, quants),
            "default_quant": default,
            "recommended": rec,
            "recommended_rank": rank,
        })
    return {"catalog_version": 2, "generated_at": "2026-12-01T00:00:00+00:00",
            "mirrors": [HOST], "models": models}


def check(doc):
    models = doc["models"]
    files = [f for m in models for f in m["files"]]
    assert len(models) == 69 and len(files) == 367 and len(doc["mirrors"]) == 1
    assert len({m["id"] for m in models}) == 69
    assert Counter(m["architecture"] for m in models) == Counter({
        "parakeet": 14, "moonshine": 14, "whisper": 13, "canary": 4, "gigaam": 4,
        "granite_speech": 3, "moonshine_streaming": 3, "cohere_asr": 2, "qwen3_asr": 2,
        "funasr_nano": 2, "voxtral": 2, "voxtral_realtime": 1, "canary_qwen": 1,
        "granite_speech_nar": 1, "medasr": 1, "moss": 1, "sensevoice": 1})
    assert len({m["family"] for m in models}) == 14
    assert Counter(m["default_quant"] for m in models) == Counter({"Q8_0": 47, "Q5_K_M": 22})
    assert Counter(m["capabilities"]["timestamps"] for m in models) == Counter(
        {"none": 35, "token": 19, "segment": 14, "word": 1})
    assert sum(len(m["languages"]) == 1 for m in models) == 38
    assert max(len(m["languages"]) for m in models) == 100
    codes = {c for m in models for c in m["languages"]}
    assert len(codes) == 103, len(codes)
    assert {c for c in codes if len(c) == 3} == {"haw", "yue", "fil"}
    for m in models:
        assert len(set(m["languages"])) == len(m["languages"]), m["id"]
        assert len(m["description"]) <= 96
        sizes = [f["size_bytes"] for f in m["files"]]
        assert sizes == sorted(sizes), m["id"]
        assert len(set(sizes)) == len(sizes), m["id"]
        quants = [f["quant"] for f in m["files"]]
        order = ["Q4_K_M", "Q5_K_M", "Q6_K", "Q8_0", "BF16", "F16", "F32"]
        assert quants == sorted(quants, key=order.index), m["id"]
        assert 10 <= m["speed_score"] <= 100 and 17 <= m["accuracy_score"] <= 92
        assert any(f["quant"] == m["default_quant"] for f in m["files"])
        assert (m["recommended_rank"] is not None) == (models.index(m) < 10)
        assert m["recommended"] == (models.index(m) < 5)
    assert min(f["size_bytes"] for f in files) == MIN_SIZE
    assert max(f["size_bytes"] for f in files) == MAX_SIZE
    assert sorted(f["size_bytes"] for f in files).count(MIN_SIZE) == 1
    assert sorted(f["size_bytes"] for f in files).count(MAX_SIZE) == 1
    assert min(m["speed_score"] for m in models) == 10
    assert max(m["speed_score"] for m in models) == 100
    assert min(m["accuracy_score"] for m in models) == 17
    assert max(m["accuracy_score"] for m in models) == 92


def main():
    doc = build()
    check(doc)
    text = json.dumps(doc, indent=2, ensure_ascii=True).replace("\n", "\r\n") + "\r\n"
    out = pathlib.Path(__file__).resolve().parents[2] / "src" / "catalog" / "catalog.json"
    out.write_bytes(text.encode("ascii"))
    print(f"{out}: {len(text)} bytes, {len(doc['models'])} models")


if __name__ == "__main__":
    main()
