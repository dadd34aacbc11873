// Names of the application-type numbers, for messages: algorithms (100-110),
// algorithm parameters (200, 201), PKCS#7 content types (300-305), PKCS#12 bag
// types (400-408), attributes (500-519), certificate extensions (600 and up),
// certificate types (700, 701) and string kinds (2000-2012).
#pragma once

#include <cstdint>

const char* AlgorithmName(int32_t number);
const char* ParametersName(int32_t number);
const char* ContentTypeName(int32_t number);
const char* BagTypeName(int32_t number);
const char* AttributeName(int32_t number);
const char* ExtensionName(int32_t number);
const char* CertificateTypeName(int32_t number);
const char* StringKindName(int32_t number);
// Any of the above by its range; "UNKNOWN type" outside them.
const char* AppTypeName(int32_t number);
