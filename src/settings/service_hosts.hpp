#pragma once
// Hosts of the services the default settings point at. Schemes, paths and ports are
// part of each default; only the hosts live here.
#include <string_view>

namespace murvelle::settings::hosts {

inline constexpr std::string_view kGeminiApi = "generativelanguage.googleapis.com";
inline constexpr std::string_view kOpenAi = "api.openai.com";
inline constexpr std::string_view kZai = "api.z.ai";
inline constexpr std::string_view kOpenRouter = "openrouter.ai";
inline constexpr std::string_view kAnthropic = "api.anthropic.com";
inline constexpr std::string_view kGroq = "api.groq.com";
inline constexpr std::string_view kCerebras = "api.cerebras.ai";
inline constexpr std::string_view kBedrockMantleUsEast1 = "bedrock-mantle.us-east-1.api.aws";
inline constexpr std::string_view kLoopback = "localhost";

}  // namespace murvelle::settings::hosts
