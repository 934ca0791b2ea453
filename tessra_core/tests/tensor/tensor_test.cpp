#include "tessra_core/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>
#include "unwrap.h"

namespace tessra_core {
namespace {

// A contiguous F32 tensor holding 0, 1, 2, ... under `shape`.
Tensor iota(const Shape& shape, bool is_variable = false) {
  Vec<float> v(shape.elem_count());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return from_storage(Storage(CpuStorage::from_vec(std::move(v))), shape, BackpropOp(),
                      is_variable);
}

std::vector<float> values(const Tensor& t) {
  if (t.rank() == 0) return {ok(t.to_scalar<float>())};
  const Result<Tensor> flat = t.reshape(Shape(t.elem_count()));
  return ok(ok(flat).to_vec1<float>());
}

const Storage* storage_address(const Tensor& t) { return &t.storage().get(); }

std::string error_text(const Result<Tensor>& r) { return r ? "(ok)" : r.error().message(); }

// ---- Ids ----

TEST(Tensor, IdsAreConsecutiveAndNeverZero) {
  const TensorId a = TensorId::new_();
  const TensorId b = TensorId::new_();
  EXPECT_NE(a.value, 0u);
  EXPECT_EQ(b.value, a.value + 1);

  const Tensor t = iota({2, 3});
  const Tensor u = iota({2, 3});
  EXPECT_EQ(t.id().value, b.value + 1);
  EXPECT_EQ(u.id().value, t.id().value + 1);
  // A view is a new record with the next id.
  const Tensor v = ok(t.narrow(0, 1, 1));
  EXPECT_EQ(v.id().value, u.id().value + 1);
  // Copying a handle keeps the id.
  const Tensor copy = t;
  EXPECT_EQ(copy.id(), t.id());
  EXPECT_EQ(std::hash<TensorId>()(copy.id()), std::hash<TensorId>()(t.id()));
}

TEST(Tensor, IdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::size_t>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(TensorId::new_().value);
      });
    }
  }
  std::unordered_set<std::size_t> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---- from_storage and the plain accessors ----

TEST(Tensor, FromStorageBuildsAContiguousRecord) {
  const Tensor t = from_storage(Storage(CpuStorage::from_vec(Vec<int64_t>(24))), {2, 3, 4},
                                BackpropOp(), false);
  EXPECT_EQ(t.dtype(), DType::I64);
  EXPECT_EQ(t.device(), Device::cpu());
  EXPECT_EQ(t.shape(), Shape({2, 3, 4}));
  EXPECT_EQ(t.dims(), (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(t.rank(), 3u);
  EXPECT_EQ(t.stride(), (std::vector<std::size_t>{12, 4, 1}));
  EXPECT_EQ(t.layout().start_offset(), 0u);
  EXPECT_EQ(t.elem_count(), 24u);
  EXPECT_TRUE(t.is_contiguous());
  EXPECT_FALSE(t.is_variable());
  EXPECT_FALSE(t.track_op());
  EXPECT_TRUE(t.op().is_none());

  const Tensor v = iota({3}, /*is_variable=*/true);
  EXPECT_TRUE(v.is_variable());
  EXPECT_TRUE(v.track_op());
}

TEST(Tensor, FromStorageAcceptsALongerStorage) {
  Vec<float> data{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Tensor t = from_storage(Storage(CpuStorage::from_vec(std::move(data))), {2, 3},
                                BackpropOp(), false);
  EXPECT_EQ(ok(t.to_vec2<float>()), (std::vector<std::vector<float>>{{0, 1, 2}, {3, 4, 5}}));
}

TEST(Tensor, RankZero) {
  const Tensor s = iota(Shape());
  EXPECT_EQ(s.rank(), 0u);
  EXPECT_EQ(s.elem_count(), 1u);
  EXPECT_TRUE(s.dims().empty());
  EXPECT_TRUE(s.stride().empty());
  for (std::size_t i : {std::size_t{0}, std::size_t{7}}) {
    const auto g = ok(s.get(i));
    EXPECT_EQ(g.id(), s.id());
  }
  const Result<std::size_t> d1 = s.dims1();
  ASSERT_FALSE(d1);
  const auto* p = d1.error().get_if<Error::UnexpectedRank>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->expected, 1u);
  EXPECT_EQ(p->got, 0u);
}

TEST(Tensor, DimResolvesIndexesAndSelectors) {
  const Tensor t = iota({2, 3, 4});
  EXPECT_EQ(ok(t.dim(0)), 2u);
  EXPECT_EQ(ok(t.dim(D::Last)), 4u);
  EXPECT_EQ(ok(t.dim(D::SecondLast)), 3u);
  const Result<std::size_t> bad = t.dim(3);
  ASSERT_FALSE(bad);
  const auto* p = bad.error().get_if<Error::DimensionOutOfRange>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->dim, 3);
  EXPECT_EQ(p->op, "dim");
  EXPECT_EQ(bad.error().message(), "dim: dimension index 3 out of range for shape [2, 3, 4]");
  EXPECT_EQ(t.dim(D::FromEnd(4)).error().message(),
            "dim: dimension index -4 out of range for shape [2, 3, 4]");
}

TEST(Tensor, FixedRankDims) {
  EXPECT_EQ(ok(iota({5}).dims1()), 5u);
  EXPECT_EQ(ok(iota({2, 3}).dims2()), std::make_tuple(2u, 3u));
  EXPECT_EQ(ok(iota({1, 2, 3}).dims3()), std::make_tuple(1u, 2u, 3u));
  EXPECT_EQ(ok(iota({1, 2, 3, 4}).dims4()), std::make_tuple(1u, 2u, 3u, 4u));
  EXPECT_EQ(ok(iota({1, 2, 1, 2, 1}).dims5()), std::make_tuple(1u, 2u, 1u, 2u, 1u));
  EXPECT_EQ(iota({2, 3}).dims3().error().message(),
            "unexpected rank, expected: 3, got: 2 ([2, 3])");
  EXPECT_EQ(iota({2, 3}).dims5().error().message(),
            "unexpected rank, expected: 5, got: 2 ([2, 3])");
}

TEST(Tensor, CheckDimAndSameShape) {
  const Tensor t = iota({2, 3});
  EXPECT_TRUE(t.check_dim(1, "cat"));
  EXPECT_EQ(t.check_dim(2, "cat").error().message(),
            "cat: dimension index 2 out of range for shape [2, 3]");

  const Tensor u = iota({3, 2});
  const Result<Shape> bad = t.same_shape_binary_op(u, "add");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "shape mismatch in add, lhs: [2, 3], rhs: [3, 2]");
  EXPECT_EQ(ok(t.same_shape_binary_op(iota({2, 3}), "add")), Shape({2, 3}));
  EXPECT_FALSE(t.same_shape_binary_op(iota({2, 3, 1}), "mul"));
}

// ---- Views: narrow ----

TEST(Tensor, NarrowIsAViewSharingTheStorage) {
  const Tensor t = iota({4, 3});
  const Tensor n = ok(t.narrow(0, 1, 2));
  EXPECT_NE(n.id(), t.id());
  EXPECT_EQ(storage_address(n), storage_address(t));
  EXPECT_EQ(n.shape(), Shape({2, 3}));
  EXPECT_EQ(n.layout().start_offset(), 3u);
  EXPECT_EQ(values(n), (std::vector<float>{3, 4, 5, 6, 7, 8}));

  const Tensor c = ok(t.narrow(D::Last, 1, 1));
  EXPECT_EQ(c.shape(), Shape({4, 1}));
  EXPECT_EQ(values(c), (std::vector<float>{1, 4, 7, 10}));

  // The whole dimension is the tensor itself.
  EXPECT_EQ(ok(t.narrow(1, 0, 3)).id(), t.id());
  // An empty window is allowed, at the end as well.
  EXPECT_EQ(ok(t.narrow(0, 4, 0)).shape(), Shape({0, 3}));
}

TEST(Tensor, NarrowErrors) {
  const Tensor t = iota({4, 3});
  struct Case {
    std::size_t dim, start, len;
    const char* message;
  };
  const Case cases[] = {
      {2, 0, 1, "narrow: dimension index 2 out of range for shape [4, 3]"},
      {0, 5, 0, "narrow invalid args start > dim_len: [4, 3], dim: 0, start: 5, len:0"},
      {0, 3, 2, "narrow invalid args start + len > dim_len: [4, 3], dim: 0, start: 3, len:2"},
      {1, 1, std::numeric_limits<std::size_t>::max(),
       "narrow invalid args start + len > dim_len: [4, 3], dim: 1, start: 1, "
       "len:18446744073709551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(t.narrow(c.dim, c.start, c.len)), c.message);
  }
}

// ---- Views: get, get_on_dim, squeeze ----

TEST(Tensor, GetSlicesTheFirstDimension) {
  const Tensor t = iota({4, 5});
  const Tensor row = ok(t.get(2));
  EXPECT_EQ(row.shape(), Shape({5}));
  EXPECT_EQ(storage_address(row), storage_address(t));
  EXPECT_EQ(ok(row.to_vec1<float>()), (std::vector<float>{10, 11, 12, 13, 14}));
  EXPECT_EQ(error_text(t.get(4)),
            "narrow invalid args start + len > dim_len: [4, 5], dim: 0, start: 4, len:1");

  const Tensor e = ok(iota({3}).get(1));
  EXPECT_EQ(e.rank(), 0u);
  EXPECT_EQ(ok(e.to_scalar<float>()), 1.0f);
}

TEST(Tensor, GetOnDimRemovesTheDimension) {
  const Tensor t = iota({2, 3});
  const Tensor col = ok(t.get_on_dim(D::Last, 2));
  EXPECT_EQ(col.shape(), Shape({2}));
  EXPECT_EQ(ok(col.to_vec1<float>()), (std::vector<float>{2, 5}));
  EXPECT_EQ(storage_address(col), storage_address(t));
  EXPECT_EQ(ok(ok(t.get_on_dim(0, 1)).to_vec1<float>()), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(error_text(t.get_on_dim(2, 0)),
            "get_on_dim: dimension index 2 out of range for shape [2, 3]");
  EXPECT_EQ(error_text(t.get_on_dim(1, 3)),
            "narrow invalid args start + len > dim_len: [2, 3], dim: 1, start: 3, len:1");
}

TEST(Tensor, SqueezeDropsOnlyASizeOneDimension) {
  const Tensor t = iota({2, 1, 3});
  const Tensor s = ok(t.squeeze(1));
  EXPECT_EQ(s.shape(), Shape({2, 3}));
  EXPECT_EQ(s.stride(), (std::vector<std::size_t>{3, 1}));
  EXPECT_NE(s.id(), t.id());
  EXPECT_EQ(storage_address(s), storage_address(t));
  EXPECT_EQ(ok(t.squeeze(0)).id(), t.id());
  EXPECT_EQ(ok(t.squeeze(D::Last)).id(), t.id());
  EXPECT_EQ(error_text(t.squeeze(3)),
            "squeeze: dimension index 3 out of range for shape [2, 1, 3]");
}

// ---- Views: reshape ----

TEST(Tensor, ReshapeOfAContiguousTensorIsAView) {
  const Tensor t = iota({4, 3});
  const Tensor r = ok(t.reshape({2, 6}));
  EXPECT_EQ(r.shape(), Shape({2, 6}));
  EXPECT_NE(r.id(), t.id());
  EXPECT_EQ(storage_address(r), storage_address(t));
  // Even the same shape makes a new record.
  EXPECT_NE(ok(t.reshape({4, 3})).id(), t.id());
  // A contiguous view inside its storage keeps its start offset.
  const Tensor row = ok(ok(t.narrow(0, 1, 1)).reshape(Shape(3)));
  EXPECT_EQ(row.layout().start_offset(), 3u);
  EXPECT_EQ(ok(row.to_vec1<float>()), (std::vector<float>{3, 4, 5}));
  // One inferred size.
  EXPECT_EQ(ok(t.reshape({kHole, 2})).shape(), Shape({6, 2}));
}

TEST(Tensor, ReshapeOfANonContiguousTensorCopies) {
  const Tensor t = iota({2, 3});
  const Tensor tr = t.view_with_layout(ok(t.layout().transpose(0, 1)), BackpropOp());
  ASSERT_FALSE(tr.is_contiguous());
  const Tensor flat = ok(tr.reshape(Shape(6)));
  EXPECT_NE(storage_address(flat), storage_address(t));
  EXPECT_EQ(flat.layout().start_offset(), 0u);
  EXPECT_EQ(ok(flat.to_vec1<float>()), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

TEST(Tensor, ReshapeErrors) {
  const Tensor t = iota({2, 3});
  EXPECT_EQ(error_text(t.reshape(Shape(4))), "shape mismatch in reshape, lhs: [2, 3], rhs: [4]");
  EXPECT_EQ(error_text(t.reshape({5, kHole})), "cannot reshape tensor with 6 elements to (5, ())");
  EXPECT_EQ(error_text(t.reshape({0, kHole})), "cannot reshape tensor of 6 elements to (0, ())");
}

// ---- Backprop records ----

TEST(Tensor, ViewsRecordAnOperationOnlyWhenTheInputTracks) {
  const Tensor plain = iota({2, 3});
  EXPECT_TRUE(ok(plain.narrow(0, 0, 1)).op().is_none());
  EXPECT_TRUE(ok(plain.reshape({3, 2})).op().is_none());

  const Tensor var = iota({2, 3}, true);
  const Tensor n = ok(var.narrow(0, 0, 1));
  ASSERT_TRUE(n.op().has_op());
  EXPECT_FALSE(n.is_variable());
  EXPECT_TRUE(n.track_op());
  EXPECT_EQ(n.op().node()->name, "narrow");
  ASSERT_EQ(n.op().node()->inputs.size(), 1u);
  EXPECT_EQ(n.op().node()->inputs[0].id(), var.id());
  // Tracking propagates through records, not only variables.
  const Tensor r = ok(n.reshape(Shape(3)));
  ASSERT_TRUE(r.op().has_op());
  EXPECT_EQ(r.op().node()->name, "reshape");
  EXPECT_EQ(r.op().node()->inputs[0].id(), n.id());
}

TEST(Tensor, BackpropConstructorsTakeEveryOperandWhenAnyTracks) {
  const Tensor a = iota({1});
  const Tensor b = iota({1});
  const Tensor v = iota({1}, true);
  EXPECT_TRUE(BackpropOp::new1(a, "x").is_none());
  EXPECT_TRUE(BackpropOp::new2(a, b, "x").is_none());
  EXPECT_TRUE(BackpropOp::new3(a, b, a, "x").is_none());
  const BackpropOp two = BackpropOp::new2(a, v, "add");
  ASSERT_TRUE(two.has_op());
  ASSERT_EQ(two.node()->inputs.size(), 2u);
  EXPECT_EQ(two.node()->inputs[0].id(), a.id());
  EXPECT_EQ(two.node()->inputs[1].id(), v.id());
  const BackpropOp three = BackpropOp::new3(v, a, b, "where");
  ASSERT_TRUE(three.has_op());
  EXPECT_EQ(three.node()->inputs.size(), 3u);
  EXPECT_EQ(three.node()->inputs[2].id(), b.id());
}

// ---- Storage access ----

TEST(Tensor, WritesThroughStorageMutAreSeenByEveryView) {
  const Tensor t = iota({2, 2});
  const Tensor row = ok(t.get(1));
  {
    StorageWriteGuard w = t.storage_mut();
    ASSERT_TRUE(w->const_set(Scalar(-1.0f), Layout({2}, {1}, 2)));
  }
  EXPECT_EQ(ok(row.to_vec1<float>()), (std::vector<float>{-1, -1}));
  const auto [guard, layout] = row.storage_and_layout();
  EXPECT_EQ(&layout, &row.layout());
  EXPECT_EQ(&guard.get(), storage_address(t));
}

TEST(Tensor, StorageOutlivesTheTensorsWhileAGuardHoldsIt) {
  std::optional<StorageReadGuard> guard;
  {
    const Tensor t = iota({3});
    guard.emplace(t.storage());
  }
  EXPECT_EQ(guard->get().get_if<CpuStorage>()->len(), 3u);
}

TEST(Tensor, SharedAcrossThreads) {
  const Tensor t = iota({64, 16});
  constexpr int kThreads = 8;
  std::vector<int> passed(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&t, &passed, i] {
        for (int rep = 0; rep < 200; ++rep) {
          const std::size_t r = static_cast<std::size_t>((i * 7 + rep) % 64);
          const Tensor row = ok(t.get(r));
          const std::vector<float> v = ok(row.to_vec1<float>());
          if (v.size() == 16 && v[0] == static_cast<float>(r * 16) &&
              v[15] == static_cast<float>(r * 16 + 15)) {
            ++passed[i];
          }
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(passed[i], 200) << "thread " << i;
}

TEST(Tensor, StridedIndexWalksTheLayout) {
  const Tensor t = iota({3, 2});
  const Tensor tr = t.view_with_layout(ok(t.layout().transpose(0, 1)), BackpropOp());
  std::vector<std::size_t> offsets;
  for (std::size_t o : tr.strided_index()) offsets.push_back(o);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 2, 4, 1, 3, 5}));
}

}  // namespace
}  // namespace tessra_core
