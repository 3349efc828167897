// The logon cookie's text coders: a Base64 variant with "!" in place of the
// plus sign ("!" and "/" are the values 62 and 63, "=" pads), and a Base32
// variant over "abcdefghijklmnopqrstuvwxyz012345" padded with "Z".
//
// Both code in place: the encoder moves its input to the end of the buffer
// and writes the text from the start; the decoder overwrites the text with
// the bytes. Neither writes a terminator. Lengths are unsigned; a length
// whose encoding would not fit in one is refused.
#ifndef MYSAPB64_H
#define MYSAPB64_H

// Base64 variant. Encoded length: four characters per started group of three
// bytes. Decoded length (for at least 4 characters): n - n/4, less one or two
// when the text ends in one or two "=".
//
// mysapeb64l_encbase64_length: 0; 1 length 0; 2 no out pointer; 4 a length
// whose encoding does not fit.
int mysapeb64l_encbase64_length(unsigned length, unsigned *encodedLength);
// mysapdb64l_decbase64_length: 0; 1 length below 4; 2 no text; 3 no out pointer.
int mysapdb64l_decbase64_length(const unsigned char *text, unsigned length, unsigned *decodedLength);
// Encodes `length` bytes at the start of `buffer` (`size` bytes) in place.
// 0; 1 no buffer or a size below 4; 2 length 0 or above the size; 3 the
// buffer is too small for the text; 4 no out pointer or a length whose
// encoding does not fit.
int mysapeb64_encode_base64(unsigned char *buffer, unsigned length, unsigned size, unsigned *encodedLength);
// Decodes `length` characters in place, four at a time, and stops at the
// first "=" or at the end. A last group of two or three characters gives one
// or two bytes. 0; 1 no text or a length below 4; 2 no out pointer; 3 a
// character outside the alphabet, or a group left with a single character.
int mysapdb64_decode_base64(unsigned char *text, unsigned length, unsigned *decodedLength);

// Base32 variant. Eight characters per started group of five bytes; the last
// group is padded with "Z". Decoded length: characters before the trailing
// "Z"s times 5 / 8. Results as for the Base64 coder, with 8 characters (one
// group) as the least text.
int mySAPB32EncodedLength(unsigned length, unsigned *encodedLength);
int mySAPB32DecodedLength(const unsigned char *text, unsigned length, unsigned *decodedLength);
int mySAPB32Encode(unsigned char *buffer, unsigned length, unsigned size, unsigned *encodedLength);
// Decodes eight characters at a time and stops at the first "Z" or at the
// end; a last group of 2, 4, 5 or 7 characters gives 1, 2, 3 or 4 bytes, one
// of 1, 3 or 6 characters is refused (3).
int mySAPB32Decode(unsigned char *text, unsigned length, unsigned *decodedLength);

#endif
