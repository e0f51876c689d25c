/*
 * Checks tensor shapes, reorders arrays and moves data between caller buffers and ONNX Runtime
 * values. Functions that take a shape from outside first pass it through element_count, so the
 * count they allocate or compare with is bounded and cannot have overflowed. Views only point at
 * data held elsewhere, while arrays and the values built by zero_tensor hold their own. Runtime
 * calls that create or open a value run inside ort_guard, which turns exceptions into EngineResult
 * errors. The templates are defined here and not in the header, so the instantiations at the end
 * decide which element types can be linked.
 */
#include "engines/onnx/tensor.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace murvelle::engines::onnx {

// Multiplies the dimensions together. An empty shape is a scalar and gives 1, a zero dimension
// gives 0, and an unresolved dimension such as -1 is an error.
EngineResult<size_t> element_count(std::span<const int64_t> shape) {
  uint64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0)
      return fail(EngineError::inference(
          fmt::format("Invalid tensor shape {}", format_list(shape))));
    // Dividing the limit, rather than multiplying first, keeps the product from overflowing. With
    // n at 2^20 and d at 512 the quotient is 2^19, so the shape is refused before the
    // multiplication. The test for zero also protects the division.
    if (d != 0 && n > kMaxTensorElements / static_cast<uint64_t>(d))
      return fail(EngineError::inference(
          fmt::format("Tensor shape {} is too large", format_list(shape))));
    n *= static_cast<uint64_t>(d);
  }
  if (n > kMaxTensorElements)
    return fail(
        EngineError::inference(fmt::format("Tensor shape {} is too large", format_list(shape))));
  return static_cast<size_t>(n);
}

template <class T>
EngineResult<TensorView<T>> TensorView<T>::slice0(int64_t i) const {
  // Passing this check means shape[0] is at least 1, which the division below relies on.
  if (shape.empty() || i < 0 || i >= shape[0])
    return fail(EngineError::inference(
        fmt::format("Index {} out of range for shape {}", i, format_list(shape))));
  // Assumes data fills shape exactly. For shape [4, 3, 2] with 24 elements, inner is 6, so index 1
  // covers elements 6 to 11 with shape [3, 2].
  size_t inner = data.size() / static_cast<size_t>(shape[0]);
  return TensorView<T>{data.subspan(static_cast<size_t>(i) * inner, inner),
                       std::vector<int64_t>(shape.begin() + 1, shape.end())};
}

template <class T>
EngineResult<TensorView<T>> TensorView<T>::reshaped(std::vector<int64_t> new_shape) const {
  // Every new dimension must be spelled out: a -1 is not inferred but fails here as negative. The
  // result shares this view's data, so it lives no longer than the original does.
  auto n = element_count(new_shape);
  if (!n) return fail(n.error());
  if (*n != data.size())
    return fail(EngineError::inference(fmt::format("incompatible shapes: {} cannot become {}",
                                                   format_list(shape), format_list(new_shape))));
  return TensorView<T>{data, std::move(new_shape)};
}

template <class T>
EngineResult<Array<T>> Array<T>::zeros(std::vector<int64_t> shape) {
  // Counted before the shape is moved into the result.
  auto n = element_count(shape);
  if (!n) return fail(n.error());
  return Array<T>{std::move(shape), std::vector<T>(*n, T{})};
}

template <class T>
Array<T> Array<T>::copy_of(const TensorView<T>& view) {
  // Detaches the data from its source, so the array may outlive the runtime value the view came
  // from.
  return Array<T>{view.shape, std::vector<T>(view.data.begin(), view.data.end())};
}

// Gives each output axis the stride its source axis has in the input, then fills the output front
// to back while src jumps through the input. Shape [2, 3] with axes {1, 0} gives output shape [3,
// 2] and strides [1, 3], so input 0 1 2 3 4 5 comes out as 0 3 1 4 2 5.
template <class T>
EngineResult<Array<T>> permute(const TensorView<T>& view, std::span<const size_t> axes) {
  const size_t rank = view.rank();
  std::vector<bool> seen(rank, false);
  bool ok = axes.size() == rank;
  for (size_t a : axes) {
    // The range test must come before seen[a] is read. With the sizes equal, no axis out of range
    // and none repeated, axes is a full permutation.
    if (!ok || a >= rank || seen[a]) { ok = false; break; }
    seen[a] = true;
  }
  if (!ok)
    return fail(EngineError::inference(
        fmt::format("Invalid axis order for shape {}", format_list(view.shape))));
  std::vector<size_t> in_stride(rank, 1);
  // Runs i from rank-1 down to 1, so rank 0 and rank 1 skip it. Shape [2, 3, 4] gives strides [12,
  // 4, 1].
  for (size_t i = rank; i-- > 1;)
    in_stride[i - 1] = in_stride[i] * static_cast<size_t>(view.shape[i]);
  Array<T> out;
  out.shape.resize(rank);
  std::vector<size_t> stride(rank);
  for (size_t i = 0; i < rank; ++i) {
    out.shape[i] = view.shape[axes[i]];
    stride[i] = in_stride[axes[i]];
  }
  out.data.resize(view.data.size());
  // An empty result still carries its reordered shape.
  if (out.data.empty()) return out;
  // Walk the output in order with an odometer over its axes.
  std::vector<size_t> idx(rank, 0);
  size_t src = 0;
  for (size_t k = 0; k < out.data.size(); ++k) {
    out.data[k] = view.data[src];
    for (size_t i = rank; i-- > 0;) {
      if (++idx[i] < static_cast<size_t>(out.shape[i])) {
        src += stride[i];
        break;
      }
      // The axis has run past its end, but only idx[i] - 1 steps were added to src. Taking those
      // back returns it to the start of the axis before the next outer axis advances.
      src -= stride[i] * (idx[i] - 1);
      idx[i] = 0;
    }
  }
  return out;
}

namespace {

// Built on the first call rather than at program start, because creating it already needs the
// runtime to be loaded.
const Ort::MemoryInfo& cpu_memory() {
  static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  return info;
}

template <class T>
constexpr ONNXTensorElementDataType element_of() {
  return Ort::TypeToTensorType<T>::type;
}

}  // namespace

std::string_view element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "u16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "i16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "u32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "u64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bf16";
    default: return "unknown";
  }
}

// Calls itself for the element types of sequences, maps and optionals, so nested types print
// nested.
std::string describe_type(const Ort::TypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR:
    case ONNX_TYPE_SPARSETENSOR: {
      auto t = info.GetTensorTypeAndShapeInfo();
      auto shape = t.GetShape();
      // One slot per dimension, filled by the runtime. A slot left null prints as an empty name,
      // which keeps symbols lined up with shape.
      std::vector<const char*> symbols(shape.size(), nullptr);
      t.GetSymbolicDimensions(symbols.data(), symbols.size());
      std::vector<std::string> quoted;
      for (const char* s : symbols) quoted.push_back(fmt::format("\"{}\"", s ? s : ""));
      return fmt::format("Tensor {{ type: {}, shape: {}, symbols: [{}] }}",
                         element_type_name(t.GetElementType()), format_list(shape),
                         fmt::join(quoted, ", "));
    }
    case ONNX_TYPE_SEQUENCE:
      return fmt::format("Sequence({})",
                         describe_type(info.GetSequenceTypeInfo().GetSequenceElementType()));
    case ONNX_TYPE_MAP: {
      auto m = info.GetMapTypeInfo();
      return fmt::format("Map {{ key: {}, value: {} }}", element_type_name(m.GetMapKeyType()),
                         describe_type(m.GetMapValueType()));
    }
    case ONNX_TYPE_OPTIONAL:
      return fmt::format("Optional({})",
                         describe_type(info.GetOptionalTypeInfo().GetOptionalElementType()));
    default: return "Unknown";
  }
}

template <class T>
EngineResult<TensorView<T>> tensor_view(const Ort::Value& value) {
  return ort_guard([&]() -> EngineResult<TensorView<T>> {
    if (!value || !value.IsTensor())
      return fail(EngineError::inference("Value is not a tensor"));
    auto info = value.GetTensorTypeAndShapeInfo();
    // The element type must match exactly, since the data is reinterpreted in place and never
    // converted.
    if (info.GetElementType() != element_of<T>())
      return fail(EngineError::inference(
          fmt::format("Cannot extract tensor of {} as {}", element_type_name(info.GetElementType()),
                      element_type_name(element_of<T>()))));
    std::vector<int64_t> shape = info.GetShape();
    auto n = element_count(shape);
    if (!n) return fail(n.error());
    // An empty tensor yields a null, zero-length span without asking the runtime for a pointer.
    const T* p = *n ? value.GetTensorData<T>() : nullptr;
    return TensorView<T>{std::span<const T>(p, *n), std::move(shape)};
  });
}

template <class T>
EngineResult<Ort::Value> borrow_tensor(std::span<T> data, std::span<const int64_t> shape) {
  auto n = element_count(shape);
  if (!n) return fail(n.error());
  if (*n != data.size())
    return fail(EngineError::inference(fmt::format("{} values do not fill shape {}", data.size(),
                                                   format_list(shape))));
  // An empty span may carry a null pointer, so the runtime allocates the value instead of
  // borrowing it.
  if (*n == 0) return zero_tensor<T>(shape);
  return ort_guard([&] {
    return Ort::Value::CreateTensor<T>(cpu_memory(), data.data(), data.size(), shape.data(),
                                       shape.size());
  });
}

template <class T>
EngineResult<Ort::Value> zero_tensor(std::span<const int64_t> shape) {
  auto n = element_count(shape);
  if (!n) return fail(n.error());
  return ort_guard([&] {
    Ort::AllocatorWithDefaultOptions alloc;
    auto v = Ort::Value::CreateTensor<T>(alloc, shape.data(), shape.size());
    // The buffer comes from the runtime's allocator uninitialised. All-zero bytes mean 0, 0.0 or
    // false for the types instantiated below.
    if (*n) std::memset(v.template GetTensorMutableData<T>(), 0, *n * sizeof(T));
    return v;
  });
}

template <class T>
EngineResult<Ort::Value> copy_tensor(std::span<const T> data, std::span<const int64_t> shape) {
  // Validates the shape as well as allocating, which is why the second count below is read without
  // a check.
  auto v = zero_tensor<T>(shape);
  if (!v) return v;
  auto n = element_count(shape);
  if (*n != data.size())
    return fail(EngineError::inference(fmt::format("{} values do not fill shape {}", data.size(),
                                                   format_list(shape))));
  if (*n) std::memcpy(v->template GetTensorMutableData<T>(), data.data(), *n * sizeof(T));
  return v;
}

// Types missing from these lists compile in other files but fail to link.
#define MURVELLE_ARRAY_TYPES(T)                                                       \
  template struct TensorView<T>;                                                      \
  template struct Array<T>;                                                           \
  template EngineResult<Array<T>> permute<T>(const TensorView<T>&, std::span<const size_t>);
// bool is left out here because Array<bool> would hold a std::vector<bool>, which packs its
// elements as bits and cannot be viewed through a span.
MURVELLE_ARRAY_TYPES(float)
MURVELLE_ARRAY_TYPES(int32_t)
MURVELLE_ARRAY_TYPES(int64_t)
#undef MURVELLE_ARRAY_TYPES

#define MURVELLE_VALUE_TYPES(T)                                                              \
  template EngineResult<TensorView<T>> tensor_view<T>(const Ort::Value&);                    \
  template EngineResult<Ort::Value> borrow_tensor<T>(std::span<T>, std::span<const int64_t>); \
  template EngineResult<Ort::Value> copy_tensor<T>(std::span<const T>,                       \
                                                   std::span<const int64_t>);                \
  template EngineResult<Ort::Value> zero_tensor<T>(std::span<const int64_t>);
MURVELLE_VALUE_TYPES(float)
MURVELLE_VALUE_TYPES(int32_t)
MURVELLE_VALUE_TYPES(int64_t)
MURVELLE_VALUE_TYPES(bool)
#undef MURVELLE_VALUE_TYPES

}  // namespace murvelle::engines::onnx
