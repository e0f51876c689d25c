#pragma once
// Tensors between the engines and ONNX Runtime: views over run outputs, owned arrays, and
// input values made over caller buffers (no copy) or owned by the runtime.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "engines/engine.hpp"

namespace murvelle::engines::onnx {

namespace detail {
template <class R>
struct GuardResult { using type = EngineResult<R>; };
template <class T>
struct GuardResult<EngineResult<T>> { using type = EngineResult<T>; };
}  // namespace detail

// Runs `f`, turning anything the runtime throws into EngineError::Inference with its message;
// a callable that already returns an EngineResult keeps its own errors. Exceptions of the
// runtime's C++ API never leave the engine layer.
template <class F>
auto ort_guard(F&& f) -> typename detail::GuardResult<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Ort::Exception& e) {
    return fail(EngineError::inference(e.what()));
  } catch (const std::bad_alloc&) {
    return fail(EngineError::inference("out of memory"));
  } catch (const std::exception& e) {
    return fail(EngineError::inference(e.what()));
  }
}

// Largest element count the engines create or copy in one tensor (1 GiB of floats); a shape
// read from a model that asks for more is refused rather than allocated.
inline constexpr uint64_t kMaxTensorElements = uint64_t{1} << 28;

// Element count of a shape; an error for a negative dimension, an overflow or more than
// kMaxTensorElements.
EngineResult<size_t> element_count(std::span<const int64_t> shape);

// Read-only, contiguous, row-major view of tensor data (an output or an owned array).
template <class T>
struct TensorView {
  std::span<const T> data;
  std::vector<int64_t> shape;

  size_t rank() const { return shape.size(); }
  int64_t dim(size_t i) const { return shape[i]; }
  // Sub-view at index i of the first axis (rank >= 1, i < dim(0)).
  EngineResult<TensorView<T>> slice0(int64_t i) const;
  // The same data with another shape of equal element count.
  EngineResult<TensorView<T>> reshaped(std::vector<int64_t> new_shape) const;
};

// Owned, contiguous, row-major array.
template <class T>
struct Array {
  std::vector<int64_t> shape;
  std::vector<T> data;

  static EngineResult<Array<T>> zeros(std::vector<int64_t> shape);
  static Array<T> copy_of(const TensorView<T>& view);
  TensorView<T> view() const { return {data, shape}; }
};

// Axes reordered: result axis i is input axis axes[i] (a permutation of 0..rank-1).
template <class T>
EngineResult<Array<T>> permute(const TensorView<T>& view, std::span<const size_t> axes);

// View of a tensor value's data as T; an Inference error when the value is not a tensor of
// that element type. The view lives as long as the value.
template <class T>
EngineResult<TensorView<T>> tensor_view(const Ort::Value& value);

// An input value over caller memory, without copying; the buffer must outlive the value.
// The size of `data` must match the shape.
template <class T>
EngineResult<Ort::Value> borrow_tensor(std::span<T> data, std::span<const int64_t> shape);
// An input value that owns a copy of `data`. Zero-element and zero-dimension shapes work.
template <class T>
EngineResult<Ort::Value> copy_tensor(std::span<const T> data, std::span<const int64_t> shape);
template <class T>
EngineResult<Ort::Value> zero_tensor(std::span<const int64_t> shape);

// The runtime's name of a value type: "Tensor { type: f32, shape: [1, -1, 80],
// symbols: [\"\", \"N\", \"\"] }", "Sequence(...)", "Map { key: i64, value: ... }".
std::string describe_type(const Ort::TypeInfo& info);
std::string_view element_type_name(ONNXTensorElementDataType t);

}  // namespace murvelle::engines::onnx
