// Text encoders for the skin's templates and the HTTP code: HTML escaping
// (with web and ftp addresses turned into links) and URL encoding and
// decoding.
//
// Every encoder writes at most `size` bytes, terminator included, and says
// whether the whole text fitted: an output that does not fit is never passed
// on as if it were complete.
#pragma once

// Operate
// Escapes '"', '&', '<', '>' and "(c)", turns line feeds into "<BR>\n" and
// drops carriage returns. With `links`, an address starting with "http://",
// "ftp://" or "www." at the start of a word (and shorter than 120
// characters) becomes a link. 0 when the output does not fit (it then holds
// what fitted, terminated).
int CGI_HTMLEncode(const char* text, char* output, int size, int links);
// Keeps letters, digits and "*-.@_", turns a space into '+' and every other
// byte into "%XX". 0 and an empty output when it does not fit.
int CGI_URLEncode(const char* text, char* output, int size);
// Turns "%XX" (either case) into its byte and '+' into a space. Writes at
// most size - 1 characters; 0 when the text was cut.
int CGI_URLDecode(const char* text, char* output, int size);
