#pragma once

// Errors are values: every operation that can fail returns an Error beside
// its result, and an empty Error means success. Nothing in the engine throws.
//
// An Error holds an immutable, shared node, so copying one is cheap. A node
// is one of three things:
//   - a record: a value of some kind K, owned by the node (Error::Of);
//   - a reference: a shared pointer to a K (Error::Ref), which answers Text()
//     and Is() for the record it refers to, but is not itself a record;
//   - a join of other errors (JoinErrors).

#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace pagecast::drawio {

class Error;

namespace detail {

struct Node {
  virtual ~Node() = default;
  virtual void AppendText(std::string& out) const = 0;
  virtual bool Is(const Error& target) const = 0;
  // The record of kind `type` this node holds by value, or null.
  virtual const void* Record(const std::type_info& /*type*/) const {
    return nullptr;
  }
  virtual std::span<const Error> Members() const { return {}; }
};

template <class K>
concept HasIs = requires(const K& k, const Error& e) {
  { k.Is(e) } -> std::convertible_to<bool>;
};

template <class K>
bool KindIs(const K& kind, const Error& target) {
  if constexpr (HasIs<K>) {
    return kind.Is(target);
  } else {
    return false;
  }
}

template <class K>
struct RecordNode final : Node {
  explicit RecordNode(K k) : kind(std::move(k)) {}
  void AppendText(std::string& out) const override { out += kind.Error(); }
  bool Is(const Error& target) const override { return KindIs(kind, target); }
  const void* Record(const std::type_info& type) const override {
    return type == typeid(K) ? &kind : nullptr;
  }
  K kind;
};

template <class K>
struct RefNode final : Node {
  explicit RefNode(std::shared_ptr<const K> k) : kind(std::move(k)) {}
  void AppendText(std::string& out) const override { out += kind->Error(); }
  bool Is(const Error& target) const override { return KindIs(*kind, target); }
  std::shared_ptr<const K> kind;
};

}  // namespace detail

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // An error in record form: the node holds `kind` by value. K needs
  // `std::string Error() const` and may have `bool Is(const Error&) const`.
  template <class K>
  static Error Of(K kind) {
    return Error(std::make_shared<detail::RecordNode<K>>(std::move(kind)));
  }

  // An error in reference form: it refers to `kind`, which must not be null.
  template <class K>
  static Error Ref(std::shared_ptr<const K> kind) {
    return Error(std::make_shared<detail::RefNode<K>>(std::move(kind)));
  }

  // True when this is an error, false for success.
  explicit operator bool() const { return node_ != nullptr; }

  // The error's text; empty for no error. A join's text is its members'
  // texts, one per line, with no newline at the end.
  std::string Text() const;
  void AppendText(std::string& out) const;

  // Whether this error is, or (for a join) holds, `target`: the same error
  // value, or one whose kind says so through its own Is. False when either
  // side is empty.
  bool Is(const Error& target) const;

  // The record of kind K held by value, or null: null for no error, for
  // another kind, for a join and for the reference form.
  template <class K>
  const K* Record() const {
    return node_ ? static_cast<const K*>(node_->Record(typeid(K))) : nullptr;
  }

  // The members of a join, in order; empty for anything else.
  std::span<const Error> Members() const {
    return node_ ? node_->Members() : std::span<const Error>{};
  }

  // Calls f(const Error&) for each error below this one that is not a join,
  // in order: one call per line of Text(), for writing a long report piece
  // by piece.
  template <class F>
  void ForEachLeaf(F&& f) const {
    const std::span<const Error> members = Members();
    if (members.empty()) {
      if (node_) {
        f(*this);
      }
      return;
    }
    for (const Error& m : members) {
      m.ForEachLeaf(f);
    }
  }

  // Whether two values share the same node: copies of one error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::Node> node)
      : node_(std::move(node)) {}

  friend Error JoinErrors(std::vector<Error> errs);

  std::shared_ptr<const detail::Node> node_;
};

// A result together with the error that came with it. Some operations return
// a useful value and an error at once (a folder's good commands beside the
// errors of its bad files), so this is not an either-or type.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Combines errors in order: empty entries are dropped; with none left the
// result is no error; otherwise a join whose members are the remaining ones.
Error JoinErrors(std::vector<Error> errs);

// A plain error whose text is `text` ("Invalid xml", "exit status 2").
struct TextErr {
  std::string text;
  std::string Error() const { return text; }
};
Error TextError(std::string text);

// A failed operation on a path: "<op> <path>: <reason>", for instance
// "stat missing.drawio: no such file or directory". `path` is kept exactly as
// the caller passed it. Errnum is 0 when the reason is not a system error.
struct PathErr {
  std::string op;
  std::string path;
  std::string reason;
  int errnum = 0;
  std::string Error() const;
};
Error PathError(std::string op, std::string path, int errnum);
Error PathError(std::string op, std::string path, std::string reason);

// The standard Linux description of an error number with its first word in
// lower case ("no such file or directory"); an abbreviation such as "RFS"
// keeps its case, and a number without a description reads "errno N".
std::string ErrnoText(int errnum);

}  // namespace pagecast::drawio
