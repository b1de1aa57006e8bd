/*
 * Loads the real ONNX Runtime library and runs small fixture models through the wrapper, covering
 * the shared environment, session descriptions, inference and failures. An environment is obtained
 * first, a SessionBuilder made from it loads models, and tensors made from the same environment go
 * into run(). open_session() covers the steps up to the loaded session in one call. Failures come
 * back as results holding a text, so the tests check the result before dereferencing it.
 */
#include "platform/ort_runtime.hpp"

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>

#include "desktop_shell/model_assets_fixture.hpp"

namespace vessa::platform::ort {
namespace {
using vessa::test::model;
using vessa::test::runtime_library;

// Keeps the order of the list, which the tests rely on because inputs are passed to run() by
// position.
std::vector<std::string> names(const std::vector<IoInfo>& list) {
  std::vector<std::string> out;
  for (const auto& io : list) out.push_back(io.name);
  return out;
}

// The slot is process-wide, so its first-use behaviour is checked in a fresh process.
TEST(OrtEnvironment, FailedLoadCachesNothingAndTheFirstSuccessWins) {
  // The threadsafe style starts the test binary again for the child, so its slot is empty even if
  // other tests have already loaded the runtime here. Exit codes 10 to 13 tell which step failed:
  // the missing file, the file that is no library, the first good load, or the later bad path,
  // which must return the environment already held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit, not _exit: the child's own model folder is removed by its static destructor.
  EXPECT_EXIT(
      {
        auto bad = ort_environment("/nonexistent/libonnxruntime.so.1");
        if (bad || bad.error().empty() || ort_environment_ready()) std::exit(10);
        // A file that is not a shared library is a loader error too.
        auto not_library = ort_environment(model("not-a-model.onnx"));
        if (not_library || ort_environment_ready()) std::exit(11);
        auto good = ort_environment(runtime_library());
        if (!good || !*good) std::exit(12);
        auto again = ort_environment("/nonexistent/libonnxruntime.so.1");
        if (!again || again->get() != good->get()) std::exit(13);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::_);
}

TEST(OrtSession, ReadsInputsAndDescribesTheFirstOutput) {
  struct Case {
    const char* file;
    std::vector<std::string> inputs;
  };
  // The third model declares its inputs in another order, which shows that the names come back as
  // the model lists them and are not sorted into a fixed order.
  const Case cases[] = {
      {"token2.onnx", {"input_ids", "attention_mask"}},
      {"token3.onnx", {"input_ids", "attention_mask", "token_type_ids"}},
      {"reordered.onnx", {"input_ids", "token_type_ids", "attention_mask"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto session = open_session(runtime_library(), model(c.file));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(names(session->inputs()), c.inputs);
    for (const auto& input : session->inputs()) EXPECT_TRUE(input.type.is_tensor_of(ElementType::Int64));
    ASSERT_EQ(session->outputs().size(), 1u);
    // The two dimensions with a symbol have no fixed size and print as -1; the last is fixed at 8
    // and has no symbol.
    EXPECT_EQ(describe(session->outputs()[0].type),
              "Tensor { ty: Float32, shape: [-1, -1, 8], dimension_symbols: [Some(\"batch\"), Some(\"sequence\"), "
              "None] }");
  }
  auto feature = open_session(runtime_library(), model("feature.onnx"));
  ASSERT_TRUE(feature) << feature.error();
  EXPECT_EQ(names(feature->inputs()), std::vector<std::string>{"input"});
  EXPECT_TRUE(feature->inputs()[0].type.is_tensor_of(ElementType::Float32));
}

TEST(OrtSession, LoadFailuresCarryTheRuntimeMessage) {
  auto env = ort_environment(runtime_library());
  ASSERT_TRUE(env) << env.error();
  auto builder = SessionBuilder::create(*env);
  ASSERT_TRUE(builder) << builder.error();
  auto not_model = builder->load(model("not-a-model.onnx"));
  ASSERT_FALSE(not_model);
  EXPECT_FALSE(not_model.error().empty());
  // The same builder is used after a failed load, so one bad model must not spoil it.
  auto missing = builder->load("/nonexistent/model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/model.onnx"), std::string::npos) << missing.error();
}

TEST(OrtSession, RunsTokenAndFeatureModelsWithThreadSettings) {
  SessionSettings settings;
  settings.intra_op_threads = 1;
  settings.inter_op_threads = 1;
  auto env = ort_environment(runtime_library());
  ASSERT_TRUE(env) << env.error();
  auto builder = SessionBuilder::create(*env, settings);
  ASSERT_TRUE(builder) << builder.error();
  auto session = builder->load(model("token3.onnx"));
  ASSERT_TRUE(session) << session.error();

  // Two rows of three tokens, stored row by row: the ids 4, 5, 6 form row 1.
  const std::int64_t shape[] = {2, 3};
  const std::int64_t ids[] = {1, 2, 3, 4, 5, 6};
  const std::int64_t mask[] = {1, 1, 1, 1, 1, 0};
  const std::int64_t types[] = {0, 0, 0, 0, 0, 0};
  auto a = make_int64_tensor(*env, ids, shape);
  auto b = make_int64_tensor(*env, mask, shape);
  auto c = make_int64_tensor(*env, types, shape);
  ASSERT_TRUE(a && b && c);
  // The tensors carry no names here, so their order must match the model's inputs: ids, mask,
  // token types.
  auto outputs = session->run({&*a, &*b, &*c});
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 1u);
  auto tensor = (*outputs)[0].float_tensor();
  ASSERT_TRUE(tensor) << tensor.error();
  EXPECT_EQ(tensor->shape, (std::vector<std::int64_t>{2, 3, 8}));
  // 2 rows * 3 tokens * 8 values = 48.
  ASSERT_EQ(tensor->data.size(), 48u);
  // Row 1, token 2: (6 + 0 + 0) * weight 8.
  EXPECT_FLOAT_EQ(tensor->data[(1 * 3 + 2) * 8 + 7], 48.0f);
  // Row 0, token 0: (1 + 1 + 0) * weight 1.
  EXPECT_FLOAT_EQ(tensor->data[0], 2.0f);

  auto feature = builder->load(model("feature.onnx"));
  ASSERT_TRUE(feature) << feature.error();
  std::vector<float> rows(2 * 256);
  // Multiples of 0.5 in this range are exact as floats, so the output can be compared with ==
  // below.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<float>(i) * 0.5f;
  const std::int64_t feature_shape[] = {2, 256};
  auto input = make_float_tensor(*env, rows, feature_shape);
  ASSERT_TRUE(input) << input.error();
  auto feature_out = feature->run({&*input});
  ASSERT_TRUE(feature_out) << feature_out.error();
  auto rank2 = (*feature_out)[0].float_tensor();
  ASSERT_TRUE(rank2) << rank2.error();
  EXPECT_EQ(rank2->shape, (std::vector<std::int64_t>{2, 256}));
  // This model hands its input back unchanged, so any difference would come from how the wrapper
  // passes data in or out.
  EXPECT_EQ(rank2->data, rows);
}

TEST(OrtSession, RejectsBadTensorsAndRuns) {
  auto env = ort_environment(runtime_library());
  ASSERT_TRUE(env) << env.error();
  const std::int64_t ids[] = {1, 2, 3};
  const std::int64_t shape[] = {2, 2};
  // The shape asks for 2 * 2 = 4 values but only 3 are given; the mismatch must be refused before
  // anything reads past the array.
  EXPECT_FALSE(make_int64_tensor(*env, ids, shape));

  auto session = open_session(runtime_library(), model("token2.onnx"));
  ASSERT_TRUE(session) << session.error();
  const std::int64_t good_shape[] = {1, 3};
  auto one = make_int64_tensor(*env, ids, good_shape);
  ASSERT_TRUE(one);
  // A missing required input is the runtime's error, not a crash.
  auto partial = session->run({&*one});
  ASSERT_FALSE(partial);
  EXPECT_FALSE(partial.error().empty());
  // The model takes two inputs, so a third tensor has no input to go to.
  auto too_many = session->run({&*one, &*one, &*one});
  EXPECT_FALSE(too_many);
  // An int64 output read as floats is refused with a text.
  EXPECT_FALSE(one->float_tensor());
}

}  // namespace
}  // namespace vessa::platform::ort
