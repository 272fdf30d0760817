/*
 * Each builder starts from a default ModelPackageFixture, overwrites manifest fields, adds payload
 * files and returns the package by value. The package id goes into both the manifest and the
 * intake JSON so that the two agree. It is pasted in unescaped, so it must hold no quotes or
 * backslashes.
 */
#pragma once
// The fixture package as two kinds of installable model: an NPU image model with a compiled QNN
// context file (so it gets a context archive), and a CPU face-restoration utility (none).
#include <string>

#include "formats/model_package_fixture.hpp"

namespace qor::test {

inline constexpr const char* kNpuContextFile = "payload/model/unet_qairt_context.bin";

inline ModelPackageFixture npu_model_package(const std::string& package_id, const std::string& name = "Sketch") {
  ModelPackageFixture p;
  p.manifest.package_id = package_id;
  p.manifest.name = name;
  // kFixtureIntake must contain this exact id text: with no match, find returns npos and replace
  // throws std::out_of_range.
  std::string intake = kFixtureIntake;
  const std::string old_id = R"("id":"fixture-model")";
  intake.replace(intake.find(old_id), old_id.size(), R"("id":")" + package_id + "\"");
  p.put("payload/intake.json", intake);
  p.put(kNpuContextFile, "compiled context graph");
  return p;
}

inline ModelPackageFixture face_restore_package(const std::string& package_id, const std::string& name = "Faces") {
  ModelPackageFixture p;
  p.manifest.package_id = package_id;
  p.manifest.name = name;
  // Runtime id, accelerator and QNN runtime change together, because a CPU runtime must run on cpu
  // and must not claim a QNN runtime.
  p.manifest.runtime = {"qor-face-restore", "1"};
  p.manifest.platform.accelerator = "cpu";
  p.manifest.platform.qnn_runtime.clear();
  p.put("payload/intake.json",
        R"({"id":")" + package_id + R"(","runtimeId":"qor-face-restore","kind":"utility","utility":{)"
        R"("operation":"face-restore","inputs":["image"],"outputFormat":"png","variant":"codeformer",)"
        R"("media":{"inputModes":["rgb","rgba"],"maximumEdge":4096,"maximumPixels":16777216,"mask":"prohibited",)"
        R"("outputSize":"unchanged","alphaPolicy":"preserve","sourceRetention":true,"maximumFaces":32},)"
        R"("progressStages":["face-detection","face-model-load","face-restoration","face-publish"],)"
        R"("assets":{"model":"model.bin","detector":"face/detector.onnx"},)"
        R"("defaults":{"fidelity":0.7,"blend":1,"detectionThreshold":0.5,"minimumFaceSize":16}}})");
  // The intake names its assets relative to payload/, so "model.bin" there is payload/model.bin
  // here.
  p.put("payload/model.bin", std::string(2048, 'm'));
  p.put("payload/face/detector.onnx", "detector graph");
  return p;
}

}  // namespace qor::test
