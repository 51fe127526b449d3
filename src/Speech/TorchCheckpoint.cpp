#include "Speech/TorchCheckpoint.h"

#include "Speech/SpeechError.h"
#include "Speech/ZipArchive.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <variant>
#include <vector>

namespace {

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Storage {
    DType dtype = DType::F32;
    std::string key;
};

struct Tensor {
    Storage storage;
    std::int64_t offset = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> stride;
};

struct Value {
    enum class Kind {
        None,
        Bool,
        Int,
        Float,
        String,
        Tuple,
        List,
        Dict,
        Global,
        Storage,
        Tensor,
        Object,
        Mark
    };
    Kind kind = Kind::None;
    std::int64_t integer = 0;
    std::string text; // string, or "module.name" of a global
    std::vector<ValuePtr> items;
    std::vector<std::pair<ValuePtr, ValuePtr>> entries;
    Storage storage;
    Tensor tensor;

    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    // Releases nested containers with a work list: a crafted pickle can nest lists a million
    // deep, and recursive destruction would overflow the stack.
    ~Value() {
        std::vector<ValuePtr> pending;
        const auto adopt = [&pending](Value& value) {
            for (auto& item : value.items)
                pending.push_back(std::move(item));
            for (auto& [key, item] : value.entries) {
                pending.push_back(std::move(key));
                pending.push_back(std::move(item));
            }
            value.items.clear();
            value.entries.clear();
        };
        adopt(*this);
        while (!pending.empty()) {
            ValuePtr next = std::move(pending.back());
            pending.pop_back();
            if (next && next.use_count() == 1)
                adopt(*next);
        }
    }
};

ValuePtr make(Value::Kind kind) {
    auto value = std::make_shared<Value>();
    value->kind = kind;
    return value;
}

[[noreturn]] void damaged(const std::string& what) {
    throw SpeechError("The model's weights file is damaged (" + what + ").");
}

class Unpickler {
public:
    explicit Unpickler(std::span<const std::byte> bytes) : m_bytes(bytes) {}
    // A pickle may make a container hold itself (only through the memo), a cycle no shared
    // pointer frees: the memo's containers are emptied when the reading is over.
    ~Unpickler() {
        for (const ValuePtr& value : m_memo) {
            if (value) {
                value->items.clear();
                value->entries.clear();
            }
        }
    }
    Unpickler(const Unpickler&) = delete;
    Unpickler& operator=(const Unpickler&) = delete;

    ValuePtr run() {
        while (true) {
            const auto op = static_cast<std::uint8_t>(byte());
            switch (op) {
            case 0x80: // PROTO
                byte();
                break;
            case 0x95: // FRAME
                take(8);
                break;
            case '.': // STOP
                return pop();
            case '(':
                m_stack.push_back(make(Value::Kind::Mark));
                break;
            case '}':
                m_stack.push_back(make(Value::Kind::Dict));
                break;
            case ']':
                m_stack.push_back(make(Value::Kind::List));
                break;
            case ')':
                m_stack.push_back(make(Value::Kind::Tuple));
                break;
            case 'N':
                m_stack.push_back(make(Value::Kind::None));
                break;
            case 0x88:
            case 0x89: {
                auto value = make(Value::Kind::Bool);
                value->integer = op == 0x88;
                m_stack.push_back(value);
                break;
            }
            case 'K':
                pushInt(static_cast<std::int64_t>(unsignedLe(1)));
                break;
            case 'M':
                pushInt(static_cast<std::int64_t>(unsignedLe(2)));
                break;
            case 'J':
                pushInt(static_cast<std::int32_t>(unsignedLe(4)));
                break;
            case 0x8a: { // LONG1
                const auto n = static_cast<std::size_t>(unsignedLe(1));
                if (n > 8)
                    damaged("integer too large");
                std::uint64_t raw = n ? unsignedLe(static_cast<int>(n)) : 0;
                if (n > 0 && n < 8 && (raw >> (8 * n - 1)) & 1)
                    raw |= ~std::uint64_t{0} << (8 * n);
                pushInt(static_cast<std::int64_t>(raw));
                break;
            }
            case 'G': {
                std::uint64_t bits = 0;
                for (std::byte b : take(8))
                    bits = (bits << 8) | static_cast<std::uint8_t>(b);
                double value;
                std::memcpy(&value, &bits, 8);
                auto v = make(Value::Kind::Float);
                v->integer = static_cast<std::int64_t>(value);
                m_stack.push_back(v);
                break;
            }
            case 'X':
                pushString(take(unsignedLe(4)));
                break;
            case 0x8c:
                pushString(take(unsignedLe(1)));
                break;
            case 0x8d:
                pushString(take(unsignedLe(8)));
                break;
            case 'B':
                pushString(take(unsignedLe(4)));
                break;
            case 'C':
                pushString(take(unsignedLe(1)));
                break;
            case 'c': {
                auto value = make(Value::Kind::Global);
                const std::string module = line(); // two statements: argument order is unspecified
                value->text = module + "." + line();
                m_stack.push_back(value);
                break;
            }
            case 0x93: { // STACK_GLOBAL
                auto name = pop();
                auto module = pop();
                auto value = make(Value::Kind::Global);
                value->text = module->text + "." + name->text;
                m_stack.push_back(value);
                break;
            }
            case 'q':
                put(unsignedLe(1));
                break;
            case 'r':
                put(unsignedLe(4));
                break;
            case 0x94:
                put(m_memo.size());
                break;
            case 'h':
                get(unsignedLe(1));
                break;
            case 'j':
                get(unsignedLe(4));
                break;
            case 't': {
                auto tuple = make(Value::Kind::Tuple);
                tuple->items = popToMark();
                m_stack.push_back(tuple);
                break;
            }
            case 0x85:
            case 0x86:
            case 0x87: {
                const std::size_t n = op - 0x84u;
                auto tuple = make(Value::Kind::Tuple);
                tuple->items.resize(n);
                for (std::size_t i = n; i-- > 0;)
                    tuple->items[i] = pop();
                m_stack.push_back(tuple);
                break;
            }
            case 'a': {
                auto item = pop();
                top()->items.push_back(item);
                break;
            }
            case 'e': {
                auto items = popToMark();
                auto& list = top()->items;
                list.insert(list.end(), items.begin(), items.end());
                break;
            }
            case 's': {
                auto value = pop();
                auto key = pop();
                top()->entries.emplace_back(key, value);
                break;
            }
            case 'u': {
                auto items = popToMark();
                if (items.size() % 2)
                    damaged("odd dictionary items");
                for (std::size_t i = 0; i < items.size(); i += 2)
                    top()->entries.emplace_back(items[i], items[i + 1]);
                break;
            }
            case 'b': // BUILD: object state (a state dictionary's _metadata) is not needed
                pop();
                break;
            case 'Q':
                m_stack.push_back(persistent(pop()));
                break;
            case 'R': {
                auto args = pop();
                auto callable = pop();
                m_stack.push_back(reduce(*callable, *args));
                break;
            }
            case 0x81: { // NEWOBJ
                pop();
                pop();
                m_stack.push_back(make(Value::Kind::Object));
                break;
            }
            default:
                damaged("unsupported pickle instruction " + std::to_string(op));
            }
        }
    }

private:
    std::byte byte() { return take(1)[0]; }

    std::span<const std::byte> take(std::uint64_t n) {
        if (n > m_bytes.size() - m_at)
            damaged("pickle truncated");
        auto out = m_bytes.subspan(m_at, static_cast<std::size_t>(n));
        m_at += static_cast<std::size_t>(n);
        return out;
    }

    std::uint64_t unsignedLe(int width) {
        std::uint64_t value = 0;
        const auto raw = take(static_cast<std::uint64_t>(width));
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(raw[static_cast<std::size_t>(i)]);
        return value;
    }

    std::string line() {
        std::string text;
        while (true) {
            const char c = static_cast<char>(byte());
            if (c == '\n')
                return text;
            text.push_back(c);
        }
    }

    void pushInt(std::int64_t value) {
        auto v = make(Value::Kind::Int);
        v->integer = value;
        m_stack.push_back(v);
    }

    void pushString(std::span<const std::byte> raw) {
        auto v = make(Value::Kind::String);
        v->text.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
        m_stack.push_back(v);
    }

    ValuePtr pop() {
        if (m_stack.empty() || m_stack.back()->kind == Value::Kind::Mark)
            damaged("pickle stack underflow");
        auto value = m_stack.back();
        m_stack.pop_back();
        return value;
    }

    ValuePtr& top() {
        if (m_stack.empty() || m_stack.back()->kind == Value::Kind::Mark)
            damaged("pickle stack underflow");
        return m_stack.back();
    }

    std::vector<ValuePtr> popToMark() {
        std::vector<ValuePtr> items;
        while (true) {
            if (m_stack.empty())
                damaged("pickle mark missing");
            auto value = m_stack.back();
            m_stack.pop_back();
            if (value->kind == Value::Kind::Mark)
                break;
            items.push_back(value);
        }
        return {items.rbegin(), items.rend()};
    }

    void put(std::uint64_t index) {
        if (m_stack.empty())
            damaged("pickle stack underflow");
        if (index > (1u << 24))
            damaged("pickle memo too large");
        if (m_memo.size() <= index)
            m_memo.resize(static_cast<std::size_t>(index) + 1);
        m_memo[static_cast<std::size_t>(index)] = m_stack.back();
    }

    void get(std::uint64_t index) {
        if (index >= m_memo.size() || !m_memo[static_cast<std::size_t>(index)])
            damaged("pickle memo entry missing");
        m_stack.push_back(m_memo[static_cast<std::size_t>(index)]);
    }

    static ValuePtr persistent(const ValuePtr& id) {
        // ('storage', storage type, key, location, element count)
        if (id->kind != Value::Kind::Tuple || id->items.size() < 3 || id->items[0]->text != "storage" ||
            id->items[1]->kind != Value::Kind::Global)
            damaged("unknown persistent object");
        const std::string& type = id->items[1]->text;
        auto value = make(Value::Kind::Storage);
        if (type == "torch.FloatStorage")
            value->storage.dtype = DType::F32;
        else if (type == "torch.HalfStorage")
            value->storage.dtype = DType::F16;
        else if (type == "torch.BFloat16Storage")
            value->storage.dtype = DType::BF16;
        else if (type == "torch.IntStorage")
            value->storage.dtype = DType::I32;
        else if (type == "torch.LongStorage")
            value->storage.dtype = DType::I64;
        else
            throw SpeechError("The model's weights use the unsupported storage type " + type + ".");
        value->storage.key = id->items[2]->text;
        return value;
    }

    static std::vector<std::int64_t> integers(const Value& tuple) {
        std::vector<std::int64_t> out;
        for (const auto& item : tuple.items) {
            if (item->kind != Value::Kind::Int)
                damaged("tensor shape is not a list of integers");
            out.push_back(item->integer);
        }
        return out;
    }

    static ValuePtr reduce(const Value& callable, const Value& args) {
        if (callable.kind != Value::Kind::Global)
            return make(Value::Kind::Object);
        if (callable.text == "collections.OrderedDict")
            return make(Value::Kind::Dict);
        if (callable.text == "torch._utils._rebuild_parameter" && !args.items.empty())
            return args.items[0];
        if (callable.text == "torch._utils._rebuild_tensor_v2") {
            if (args.items.size() < 4 || args.items[0]->kind != Value::Kind::Storage ||
                args.items[1]->kind != Value::Kind::Int)
                damaged("bad tensor record");
            auto value = make(Value::Kind::Tensor);
            value->tensor.storage = args.items[0]->storage;
            value->tensor.offset = args.items[1]->integer;
            value->tensor.shape = integers(*args.items[2]);
            value->tensor.stride = integers(*args.items[3]);
            return value;
        }
        return make(Value::Kind::Object);
    }

    std::span<const std::byte> m_bytes;
    std::size_t m_at = 0;
    std::vector<ValuePtr> m_stack;
    std::vector<ValuePtr> m_memo;
};

const ValuePtr* findStateDict(const ValuePtr& root) {
    // Lightning-style checkpoints wrap the state dictionary under "state_dict".
    for (const auto& [key, value] : root->entries) {
        if (key->kind == Value::Kind::String && key->text == "state_dict" && value->kind == Value::Kind::Dict)
            return &value;
    }
    return &root;
}

} // namespace

std::map<std::string, TensorView> readTorchCheckpoint(std::span<const std::byte> checkpoint) {
    const auto members = readStoredZipMembers(checkpoint);
    std::string prefix;
    for (const auto& [name, data] : members) {
        if (name.ends_with("/data.pkl") && name.find('/') == name.size() - 9) {
            prefix = name.substr(0, name.size() - 8);
            break;
        }
    }
    if (prefix.empty())
        throw SpeechError("The model's weights file has no state dictionary (data.pkl).");

    // Lives until the tensors are collected: it then lets go of every value it made.
    Unpickler unpickler(members.at(prefix + "data.pkl"));
    const ValuePtr root = unpickler.run();
    if (root->kind != Value::Kind::Dict && root->kind != Value::Kind::Tensor)
        throw SpeechError("The model's weights file does not hold a dictionary of tensors.");

    std::map<std::string, TensorView> tensors;
    const auto add = [&](const std::string& name, const Tensor& t) {
        const auto storage = members.find(prefix + "data/" + t.storage.key);
        if (storage == members.end())
            damaged("storage " + t.storage.key + " of " + name + " missing");
        if (t.shape.size() != t.stride.size())
            damaged("tensor " + name + " has a bad stride");
        // Only dense row-major tensors occur in saved state dictionaries.
        std::int64_t expected = 1;
        for (std::size_t i = t.shape.size(); i-- > 0;) {
            if (t.shape[i] < 0)
                damaged("tensor " + name + " has a negative size");
            if (t.shape[i] != 1 && t.stride[i] != expected)
                throw SpeechError("The model's tensor " + name + " is not stored contiguously.");
            if (t.shape[i] > 0 && expected > (std::int64_t{1} << 40) / t.shape[i])
                damaged("tensor " + name + " is too large");
            expected *= t.shape[i];
        }
        const std::size_t size = dtypeSize(t.storage.dtype);
        const auto begin = static_cast<std::uint64_t>(t.offset) * size;
        const auto length = static_cast<std::uint64_t>(expected) * size;
        if (t.offset < 0 || begin > storage->second.size() || length > storage->second.size() - begin)
            damaged("tensor " + name + " lies outside its storage");
        TensorView view;
        view.dtype = t.storage.dtype;
        view.shape = t.shape;
        view.bytes =
            storage->second.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(length));
        tensors.insert_or_assign(name, std::move(view));
    };

    // A file saved from one tensor holds just that tensor; it goes under the empty name.
    if (root->kind == Value::Kind::Tensor) {
        add("", root->tensor);
        return tensors;
    }
    // Models made of several parts save one dictionary per part inside the outer one; their
    // tensors are named by the path of keys, joined by ".". A work list instead of recursion, and
    // each dictionary visited once: a crafted pickle can nest deeply or refer to itself.
    std::vector<std::pair<std::string, const Value*>> pending{{"", findStateDict(root)->get()}};
    std::set<const Value*> visited;
    while (!pending.empty()) {
        const auto [path, dictionary] = pending.back();
        pending.pop_back();
        if (!visited.insert(dictionary).second)
            continue;
        for (const auto& [key, value] : dictionary->entries) {
            if (key->kind != Value::Kind::String)
                continue;
            const std::string name = path.empty() ? key->text : path + "." + key->text;
            if (value->kind == Value::Kind::Tensor)
                add(name, value->tensor);
            else if (value->kind == Value::Kind::Dict)
                pending.emplace_back(name, value.get());
        }
    }
    return tensors;
}
