#pragma once
// The processor check that the model assembly and every forward pass run
// first: success, or the one-line reason why the kernels cannot run here.

#include <expected>
#include <string>

namespace cpu_model {

std::expected<void, std::string> processor_check();

}  // namespace cpu_model
