#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace olm {

// Append-only builder of compact JSON text. Members land in the order they are
// written, in one string reserved in steps of 1000 bytes, without an intermediate
// tree. Keys and string values are escaped as JSON requires; text that already is
// JSON (made by this module) is embedded only when passed as SimpleJson::Raw, so no
// outside value can change the structure of the document.
//
//   olm::SimpleJson json(1000);
//   json["a"] = "x";
//   json["n"] = 5;
//   json.GetString(); // {"a":"x","n":5}
class SimpleJson {
  public:
    enum Type { Object = 0, Array = 1 };

    // JSON text embedded as it stands. Holds a reference: use it in the assignment
    // it is made for.
    struct Raw {
        explicit Raw(const std::string& json) : text(json) {}
        const std::string& text;
    };

    // Bytes written as their Base64 text, straight into the document: the
    // alphabet needs no escaping, so no scan and no intermediate string.
    struct Base64Of {
        Base64Of(const unsigned char* data, std::size_t size) : bytes(data), length(size) {}
        const unsigned char* bytes;
        std::size_t length;
    };
    explicit SimpleJson(uint64_t capacity, Type type = Object);
    // The same, writing into the storage of `buffer` (its text is dropped): a
    // caller that hands back what TakeString returned allocates nothing.
    SimpleJson(std::string&& buffer, uint64_t capacity, Type type = Object);
    ~SimpleJson();

    // Appends a key; assign the member's value to the result.
    SimpleJson& operator[](const std::string& key);
    // The same for a literal key, without building a string for it; inline, so that
    // a literal's length is known when compiling.
    SimpleJson& operator[](const char* key) {
        AppendQuoted(key, std::strlen(key), ':');
        return *this;
    }

    // A null pointer writes an empty string value.
    SimpleJson& operator=(const char* value) {
        if (value == nullptr) {
            AppendQuoted("", 0, ',');
        } else {
            AppendQuoted(value, std::strlen(value), ',');
        }
        return *this;
    }
    SimpleJson& operator=(const std::string& value);
    SimpleJson& operator=(std::string& value);
    SimpleJson& operator=(int32_t value);
    SimpleJson& operator=(const Raw& value);
    SimpleJson& operator=(const Base64Of& value);

    // Closes the text (the trailing comma becomes the closing bracket) and returns a
    // copy; calling it again returns the same text. An empty writer gives {} or [].
    std::string GetString();
    // The same closed text, moved out instead of copied; the writer is then spent.
    std::string TakeString();

    // Appends `text` to `out` as a JSON string value: quoted and escaped exactly as
    // the writer's own members are.
    static void AppendString(std::string& out, const char* text, std::size_t length);
    // The most WriteString writes for `length` bytes of text (each byte escaped as
    // \u00XX, and the quotes).
    static constexpr std::size_t MaxStringBytes(std::size_t length) { return 6 * length + 2; }
    // Writes `text` at `at` as AppendString appends it, into room for
    // MaxStringBytes(length) bytes; returns the end of what it wrote.
    static char* WriteString(char* at, const char* text, std::size_t length);
    // Appends the Base64 text of the bytes to `out` in quotes (its alphabet needs
    // no escaping).
    static void AppendBase64String(std::string& out, const unsigned char* bytes,
                                   std::size_t length);

    // The capacity last reserved for the text.
    uint64_t GetCapacity() const { return m_nCapacity; }

    // The next multiple of 1000 strictly above n.
    static uint64_t __align(uint64_t n);
    // Reserves __align(n) bytes.
    void __resize(uint64_t n);
    // Grows the reservation when fewer than 10 bytes of headroom would remain at n.
    void __mem_resize(uint64_t n);

  private:
    // The trailing comma becomes the closing bracket.
    void Close();
    // The text in quotes, escaped, then the separator (':' after a key, ',' after a
    // value).
    void AppendQuoted(const char* text, std::size_t length, char separator);

    std::string m_strText;
    Type m_type;
    uint64_t m_nCapacity = 0;
};

} // namespace olm
