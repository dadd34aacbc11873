// The compound-file directory: the entry cache, free entries, the order of
// sibling names, each open storage's red-black tree over its children, and the
// storage handles that own those trees.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <new>

#include "runtime/status.h"
#include "runtime/strings.h"
#include "runtime/system.h"
#include "storage/internal/cfengine.h"

namespace {

// One run of the case table. Each code point from first to last whose distance from first is a
// multiple of stride is lowered by adding delta; the other code points in the range are left as
// they are.
struct LowerCaseRun {
    uint32_t first;
    uint32_t last;
    int32_t delta;
    uint32_t stride;
};

// CFLowerCase searches this table by halving, so its runs must be sorted by first and must not
// overlap.
const LowerCaseRun kLowerCase[] = {
#include "storage/cflowercase_table.inc"
};

// Name buffers below hold kMaxNameUnits + 1 units, so EntryName can always append its terminating
// zero.
constexpr uint32_t kMaxNameUnits = 256;

// ---- Queues and sets of entry indices ----

HRESULT QueuePush(CFIndexQueue* q, uint32_t value) {
    // The queue lives in items[head, head + count). When its tail reaches the end of the array,
    // the room before head is reclaimed by sliding the items down. Only a queue with no such room
    // grows, to 64 items at first and then to twice its size. For example, with capacity 64, head
    // 10 and count 54, the items move to 0..53 and the value goes to 54. If growing fails, the
    // queue is left as it was.
    if (q->head + q->count == q->capacity) {
        if (q->head > 0) {
            memmove(q->items, q->items + q->head, q->count * sizeof(uint32_t));
            q->head = 0;
        } else {
            uint32_t capacity = q->capacity == 0 ? 64 : q->capacity * 2;
            void* grown = realloc(q->items, capacity * sizeof(uint32_t));
            if (grown == nullptr)
                return E_CF_OUT_OF_MEMORY;
            q->items = static_cast<uint32_t*>(grown);
            q->capacity = capacity;
        }
    }
    q->items[q->head + q->count++] = value;
    return S_OK;
}

// Searches linearly for the first occurrence; the items after it slide down one place, so the
// queue keeps its order. Returns E_NOTFOUND when the value is not queued.
HRESULT QueueRemove(CFIndexQueue* q, uint32_t value) {
    for (uint32_t i = 0; i < q->count; ++i) {
        if (q->items[q->head + i] != value)
            continue;
        memmove(q->items + q->head + i, q->items + q->head + i + 1,
                (q->count - i - 1) * sizeof(uint32_t));
        --q->count;
        return S_OK;
    }
    return E_NOTFOUND;
}

// An index at or beyond the bit capacity reads as absent, so an empty set needs no storage at all.
bool SetHas(const CFIndexSet* s, uint32_t index) {
    return index < s->capacity && (s->bits[index / 8] & (1u << (index % 8))) != 0;
}

HRESULT SetAdd(CFIndexSet* s, uint32_t index) {
    if (index >= s->capacity) {
        // Capacity grows to the next multiple of 1024 bits above index, so capacity / 8 is always
        // a whole byte count. For example, index 1500 gives 2048 bits, or 256 bytes. The bytes
        // from the old end on are zeroed, so no index reads as present by accident.
        uint64_t capacity = (static_cast<uint64_t>(index) / 1024 + 1) * 1024;
        void* grown = realloc(s->bits, capacity / 8);
        if (grown == nullptr)
            return E_OUTOFMEMORY;
        s->bits = static_cast<uint8_t*>(grown);
        memset(s->bits + s->capacity / 8, 0, (capacity - s->capacity) / 8);
        s->capacity = static_cast<uint32_t>(capacity);
    }
    s->bits[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
    return S_OK;
}

// An index the set never grew to cover is already absent, so there is nothing to clear.
void SetRemove(CFIndexSet* s, uint32_t index) {
    if (index < s->capacity)
        s->bits[index / 8] &= static_cast<uint8_t>(~(1u << (index % 8)));
}

// ---- Names ----

// The UTF-16 name of an entry into `out` (kMaxNameUnits units); its length.
uint32_t EntryName(const CFFile* file, const uint8_t* entry, uint16_t* out) {
    CFEntry view(const_cast<uint8_t*>(entry), file->longNames());
    uint32_t n = view.nameLength();
    for (uint32_t i = 0; i < n; ++i)
        out[i] = view.nameUnit(i);
    // out must hold nameLength + 1 units; every caller here passes kMaxNameUnits + 1.
    out[n] = 0;
    return n;
}

// Next code point of UTF-16 text; a lone surrogate stands for itself.
uint32_t NextCodePoint(const uint16_t* text, uint32_t length, uint32_t* i) {
    uint32_t unit = text[(*i)++];
    // A high surrogate is joined only with a low one that follows it. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and advances *i by two. A high surrogate at the end
    // of the text advances *i by one.
    if (unit >= 0xD800 && unit <= 0xDBFF && *i < length) {
        uint32_t low = text[*i];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++*i;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return unit;
}

// ---- Directory sectors ----

HRESULT LoadSlot(CFFile* file, uint32_t slot) {
    // Directory sectors are read on first use. The first read of a sector queues every free entry
    // in it on the directory's free list. Because a loaded buffer returns early, each sector's
    // entries are queued on that first read only.
    CFDirSlot& s = file->dir.slots[slot];
    if (s.buffer != nullptr)
        return S_OK;
    uint8_t* buffer = nullptr;
    HRESULT hr = CFLoadSector(file, s.sector, &buffer);
    if (FAILED(hr))
        return hr;
    s.buffer = buffer;
    const uint32_t perSector = file->entriesPerSector();
    for (uint32_t i = 0; i < perSector; ++i) {
        CFEntry entry(buffer + i * file->entrySize(), file->longNames());
        if (entry.type() != eCFTypeFree) {
            continue;
        }
        // The entry index is slot * perSector + i; for example, with 4 entries per sector, entry 2
        // of slot 3 is index 14.
        hr = QueuePush(&file->dir.freeEntries, slot * perSector + i);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT AppendSlot(CFFile* file, uint32_t sector, uint8_t* buffer) {
    CFDirectory& d = file->dir;
    // The slot array grows 50 slots at a time. A slot with a null buffer is a sector not yet read,
    // which LoadSlot reads on demand.
    if (d.count == d.capacity) {
        uint32_t capacity = d.capacity + 50;
        void* grown = realloc(d.slots, capacity * sizeof(CFDirSlot));
        if (grown == nullptr)
            return E_CF_OUT_OF_MEMORY;
        d.slots = static_cast<CFDirSlot*>(grown);
        d.capacity = capacity;
    }
    d.slots[d.count++] = CFDirSlot{sector, buffer, CF_NOSTREAM, 0};
    return S_OK;
}

// A fresh directory sector has all bytes zero and every sibling and child link set to CF_NOSTREAM,
// so no entry in it points anywhere.
void InitEmptyEntries(CFFile* file, uint8_t* buffer) {
    memset(buffer, 0, file->sectorSize);
    for (uint32_t i = 0; i < file->entriesPerSector(); ++i) {
        CFEntry entry(buffer + i * file->entrySize(), file->longNames());
        entry.setLeft(CF_NOSTREAM);
        entry.setRight(CF_NOSTREAM);
        entry.setChild(CF_NOSTREAM);
    }
}

// ---- The sibling tree ----

CFTreeNode* Nil(CFSiblingTree* t) {
    // Each tree has its own sentinel node; a link to it means "no child".
    return &t->nil;
}

void Queue(CFSiblingTree* t, CFTreeNode* n) {
    // The queued flag keeps a node on the write-back list at most once, however many of its fields
    // change. The sentinel is never written back.
    if (n == Nil(t) || n->queued)
        return;
    n->queued = 1;
    n->nextQueued = t->queue;
    t->queue = n;
}

void Unqueue(CFSiblingTree* t, CFTreeNode* n) {
    if (!n->queued)
        return;
    // The write-back list is singly linked, so this walks the links to find the one pointing at n.
    for (CFTreeNode** p = &t->queue; *p != nullptr; p = &(*p)->nextQueued) {
        if (*p == n) {
            *p = n->nextQueued;
            break;
        }
    }
    n->queued = 0;
}

// The node leaves the write-back list first, so WriteBack never touches freed memory. It then
// leaves the list of all nodes and the presence set, so its index may get a node again later.
void FreeNode(CFSiblingTree* t, CFTreeNode* n) {
    Unqueue(t, n);
    if (n->prevAll != nullptr)
        n->prevAll->nextAll = n->nextAll;
    else
        t->all = n->nextAll;
    if (n->nextAll != nullptr)
        n->nextAll->prevAll = n->prevAll;
    SetRemove(&t->present, n->index);
    free(n);
}

// A node for entry `index`, read through the load callback (left, right and
// colour of the entry). An entry may have one node per tree: a second one
// means the sibling links of the file loop or share a subtree. Only storages
// and streams are children: a link back to the owner, to the root entry or to
// a free entry is damage, which read on would list the root as a child or an
// empty name and hide the subtree the link should have led to.
HRESULT MakeNode(CFSiblingTree* t, uint32_t index, CFTreeNode** out) {
    if (SetHas(&t->present, index) || index == t->owner || index == 0)
        return E_CF_CORRUPT;
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(t->file, index, &entry);
    if (FAILED(hr))
        return hr;
    const uint8_t type = CFEntry(entry, t->file->longNames()).type();
    if (type != eCFTypeStorage && type != eCFTypeStream)
        return E_CF_CORRUPT;
    // calloc leaves left and right null, which Child reads as "not yet loaded", and leaves queued
    // at 0.
    CFTreeNode* n = static_cast<CFTreeNode*>(calloc(1, sizeof(CFTreeNode)));
    if (n == nullptr)
        return E_OUTOFMEMORY;
    hr = SetAdd(&t->present, index);
    if (FAILED(hr)) {
        free(n);
        return hr;
    }
    CFEntry view(entry, t->file->longNames());
    n->index = index;
    n->leftIndex = view.left();
    n->rightIndex = view.right();
    // In the entry, colour 0 means red.
    n->red = view.colour() == 0;
    n->entry = entry;
    // New nodes go to the head of the doubly linked list of all nodes, which is the list
    // CFTreeFree walks.
    n->nextAll = t->all;
    if (t->all != nullptr)
        t->all->prevAll = n;
    t->all = n;
    *out = n;
    return S_OK;
}

HRESULT Child(CFSiblingTree* t, CFTreeNode* n, bool right, CFTreeNode** out) {
    // Children are loaded lazily. A null link has not been read yet. A CF_NOSTREAM index becomes
    // the sentinel; any other index becomes a node made by MakeNode, with n as its parent. Once
    // set, the link is returned as it is, so each entry is read at most once per tree.
    CFTreeNode*& link = right ? n->right : n->left;
    if (link == nullptr) {
        uint32_t index = right ? n->rightIndex : n->leftIndex;
        if (index == CF_NOSTREAM) {
            link = Nil(t);
        } else {
            CFTreeNode* c = nullptr;
            HRESULT hr = MakeNode(t, index, &c);
            if (FAILED(hr))
                return hr;
            c->parent = n;
            c->parentIndex = n->index;
            link = c;
        }
    }
    *out = link;
    return S_OK;
}

HRESULT Left(CFSiblingTree* t, CFTreeNode* n, CFTreeNode** out) {
    return Child(t, n, false, out);
}
HRESULT Right(CFSiblingTree* t, CFTreeNode* n, CFTreeNode** out) {
    return Child(t, n, true, out);
}
HRESULT Root(CFSiblingTree* t, CFTreeNode** out) {
    // The header's left link is the root. Its leftIndex mirrors the owning storage's child field,
    // and WriteBack stores it back there.
    return Left(t, &t->header, out);
}

void SetLeft(CFSiblingTree* t, CFTreeNode* n, CFTreeNode* c) {
    // The pointer and the index change together, and the node is queued so that WriteBack stores
    // the new index in the entry.
    n->left = c;
    n->leftIndex = c == Nil(t) ? CF_NOSTREAM : c->index;
    Queue(t, n);
}

void SetRight(CFSiblingTree* t, CFTreeNode* n, CFTreeNode* c) {
    n->right = c;
    n->rightIndex = c == Nil(t) ? CF_NOSTREAM : c->index;
    Queue(t, n);
}

// The nil node's parent is scratch space for the delete fix-up.
void SetParent(CFTreeNode* c, CFTreeNode* p) {
    c->parent = p;
    c->parentIndex = p->index;
}

void SetRed(CFSiblingTree* t, CFTreeNode* n, bool red) {
    // Only a real change of colour queues the node. The sentinel keeps its black colour from the
    // zeroing in InitTree.
    if (n == Nil(t) || (n->red != 0) == red)
        return;
    n->red = red;
    Queue(t, n);
}

// Replaces the link from n's parent to n by a link to c.
void ReplaceInParent(CFSiblingTree* t, CFTreeNode* n, CFTreeNode* c) {
    CFTreeNode* p = n->parent;
    // The header has only a left link, so the root is always replaced there. c's parent is set
    // even when c is the sentinel, and DeleteFixup later reads that parent.
    if (p == &t->header)
        SetLeft(t, p, c);
    else if (p->left == n)
        SetLeft(t, p, c);
    else
        SetRight(t, p, c);
    SetParent(c, p);
}

HRESULT RotateLeft(CFSiblingTree* t, CFTreeNode* x) {
    // Left rotation: y, x's right child, takes x's place, x becomes y's left child, and y's old
    // left subtree b becomes x's right subtree. A rotation with no child on y's side is reported
    // as corruption.
    CFTreeNode* y = nullptr;
    CFTreeNode* b = nullptr;
    HRESULT hr = Right(t, x, &y);
    if (SUCCEEDED(hr) && y == Nil(t))
        hr = E_CF_CORRUPT;
    if (SUCCEEDED(hr))
        hr = Left(t, y, &b);
    if (FAILED(hr))
        return hr;
    SetRight(t, x, b);
    if (b != Nil(t))
        SetParent(b, x);
    ReplaceInParent(t, x, y);
    SetLeft(t, y, x);
    SetParent(x, y);
    return S_OK;
}

// Mirror of RotateLeft: x's left child rises, and its right subtree moves under x.
HRESULT RotateRight(CFSiblingTree* t, CFTreeNode* x) {
    CFTreeNode* y = nullptr;
    CFTreeNode* b = nullptr;
    HRESULT hr = Left(t, x, &y);
    if (SUCCEEDED(hr) && y == Nil(t))
        hr = E_CF_CORRUPT;
    if (SUCCEEDED(hr))
        hr = Right(t, y, &b);
    if (FAILED(hr))
        return hr;
    SetLeft(t, x, b);
    if (b != Nil(t))
        SetParent(b, x);
    ReplaceInParent(t, x, y);
    SetRight(t, y, x);
    SetParent(x, y);
    return S_OK;
}

// The left flag picks the direction, so the fix-ups can pass a side computed for either mirror
// case.
HRESULT Rotate(CFSiblingTree* t, CFTreeNode* x, bool left) {
    return left ? RotateLeft(t, x) : RotateRight(t, x);
}

// The store callback for every queued node: sibling fields and colour of an
// entry, or the owning storage's child field for the header node.
HRESULT WriteBack(CFSiblingTree* t) {
    // Nodes are written in the reverse of their queuing order. Each write only changes the cached
    // sector and marks it dirty; nothing reaches the file until CFDirFlush runs.
    while (t->queue != nullptr) {
        CFTreeNode* n = t->queue;
        if (n == &t->header) {
            uint8_t* owner = nullptr;
            HRESULT hr = CFEntryAt(t->file, t->owner, &owner);
            if (FAILED(hr))
                return hr;
            CFEntry(owner, t->file->longNames()).setChild(t->header.leftIndex);
            CFDirSetDirty(t->file, t->owner);
        } else {
            CFEntry entry(n->entry, t->file->longNames());
            entry.setLeft(n->leftIndex);
            entry.setRight(n->rightIndex);
            // The entry stores 0 for red and 1 for black.
            entry.setColour(n->red ? 0 : 1);
            CFDirSetDirty(t->file, n->index);
        }
        t->queue = n->nextQueued;
        n->queued = 0;
    }
    return S_OK;
}

// Returns a positive value when the node's name sorts after name, which sends a search to the
// left.
int CompareNode(CFSiblingTree* t, CFTreeNode* n, const uint16_t* name, uint32_t length) {
    uint16_t nodeName[kMaxNameUnits + 1];
    uint32_t nodeLength = EntryName(t->file, n->entry, nodeName);
    return CFNameCompare(nodeName, nodeLength, name, length);
}

// Walks down from the root, loading only the nodes on the path. Returns E_NOTFOUND when the walk
// reaches the sentinel.
HRESULT Find(CFSiblingTree* t, const uint16_t* name, uint32_t length, CFTreeNode** found) {
    CFTreeNode* x = nullptr;
    HRESULT hr = Root(t, &x);
    while (SUCCEEDED(hr) && x != Nil(t)) {
        int cmp = CompareNode(t, x, name, length);
        if (cmp == 0) {
            *found = x;
            return S_OK;
        }
        hr = cmp > 0 ? Left(t, x, &x) : Right(t, x, &x);
    }
    return FAILED(hr) ? hr : E_NOTFOUND;
}

// Follows left links down to the smallest name in n's subtree.
HRESULT Minimum(CFSiblingTree* t, CFTreeNode* n, CFTreeNode** out) {
    for (;;) {
        CFTreeNode* l = nullptr;
        HRESULT hr = Left(t, n, &l);
        if (FAILED(hr))
            return hr;
        if (l == Nil(t)) {
            *out = n;
            return S_OK;
        }
        n = l;
    }
}

// Red-black insertion fix-up for a red node z with a red parent. With a red uncle, the parent and
// uncle turn black, the grandparent turns red, and z moves up two levels. With a black uncle, an
// inner z is first rotated to the outside. The parent then turns black, the grandparent turns red
// and is rotated the other way, and the loop ends because the parent is now black.
HRESULT InsertFixup(CFSiblingTree* t, CFTreeNode* z) {
    for (;;) {
        CFTreeNode* p = z->parent;
        if (p == &t->header || !p->red)
            break;
        CFTreeNode* g = p->parent;
        if (g == &t->header)
            break; // a red root in a damaged file: nothing above to balance with
        const bool pIsLeft = g->left == p;
        CFTreeNode* u = nullptr;
        // Child(g, pIsLeft) is the uncle: when p is g's left child, it asks for g's right child.
        HRESULT hr = Child(t, g, pIsLeft, &u);
        if (FAILED(hr))
            return hr;
        if (u->red) {
            SetRed(t, p, false);
            SetRed(t, u, false);
            SetRed(t, g, true);
            z = g;
            continue;
        }
        if ((pIsLeft ? p->right : p->left) == z) {
            z = p;
            hr = Rotate(t, z, pIsLeft);
            if (FAILED(hr))
                return hr;
            p = z->parent;
        }
        SetRed(t, p, false);
        SetRed(t, g, true);
        hr = Rotate(t, g, !pIsLeft);
        if (FAILED(hr))
            return hr;
    }
    // Recolouring can end with a red root, so the root is blackened here.
    CFTreeNode* root = nullptr;
    HRESULT hr = Root(t, &root);
    if (FAILED(hr))
        return hr;
    SetRed(t, root, false);
    return S_OK;
}

// The name is read from the entry already stored at index, so the new entry must be copied in
// before this call; CFWriteEntry does so. An index already in the tree, or a name equal to
// another's regardless of case, gives E_EXISTS before any node is made.
HRESULT Insert(CFSiblingTree* t, uint32_t index) {
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(t->file, index, &entry);
    if (FAILED(hr))
        return hr;
    if (SetHas(&t->present, index))
        return E_EXISTS;
    uint16_t name[kMaxNameUnits + 1];
    uint32_t length = EntryName(t->file, entry, name);

    CFTreeNode* y = &t->header;
    CFTreeNode* x = nullptr;
    bool goLeft = true;
    hr = Root(t, &x);
    while (SUCCEEDED(hr) && x != Nil(t)) {
        y = x;
        int cmp = CompareNode(t, x, name, length);
        if (cmp == 0)
            return E_EXISTS;
        // goLeft records the side of the last comparison; z is linked on that side below y. In an
        // empty tree, y stays the header and z becomes the root.
        goLeft = cmp > 0;
        hr = Child(t, x, !goLeft, &x);
    }
    if (FAILED(hr))
        return hr;
    CFTreeNode* z = nullptr;
    hr = MakeNode(t, index, &z);
    if (FAILED(hr))
        return hr;
    // The new node is red and has no children. These links queue it, so its entry receives
    // CF_NOSTREAM siblings and the red colour.
    SetLeft(t, z, Nil(t));
    SetRight(t, z, Nil(t));
    z->red = 1;
    SetParent(z, y);
    if (y == &t->header || goLeft)
        SetLeft(t, y, z);
    else
        SetRight(t, y, z);
    hr = InsertFixup(t, z);
    // Queued changes are written into the cached entries even when the fix-up failed, so the
    // entries match whatever the nodes now hold.
    HRESULT written = WriteBack(t);
    return FAILED(hr) ? hr : written;
}

// Red-black deletion fix-up, where x carries an extra black. x may be the sentinel, whose parent
// was set by ReplaceInParent or SetParent. A red sibling is turned black and rotated toward x. A
// black sibling with two black children turns red, and the extra black moves up to p. If the far
// child is black, the sibling is rotated away first. Finally the sibling takes p's colour, p and
// the far child turn black, and p is rotated toward x.
HRESULT DeleteFixup(CFSiblingTree* t, CFTreeNode* x) {
    for (;;) {
        CFTreeNode* root = nullptr;
        HRESULT hr = Root(t, &root);
        if (FAILED(hr))
            return hr;
        if (x == root || x->red)
            break;
        CFTreeNode* p = x->parent;
        // The sibling w is p's other child: Child(p, xIsLeft) returns p's right child when x is on
        // the left.
        const bool xIsLeft = p->left == x;
        CFTreeNode* w = nullptr;
        hr = Child(t, p, xIsLeft, &w);
        if (FAILED(hr))
            return hr;
        if (w == Nil(t))
            break; // a damaged file: no sibling to balance against
        if (w->red) {
            SetRed(t, w, false);
            SetRed(t, p, true);
            hr = Rotate(t, p, xIsLeft);
            if (SUCCEEDED(hr))
                hr = Child(t, p, xIsLeft, &w);
            if (FAILED(hr))
                return hr;
            if (w == Nil(t))
                break;
        }
        CFTreeNode* near = nullptr; // w's child on x's side
        CFTreeNode* far = nullptr;
        // With x on the left, near is w's left child and far is w's right child.
        hr = Child(t, w, !xIsLeft, &near);
        if (SUCCEEDED(hr))
            hr = Child(t, w, xIsLeft, &far);
        if (FAILED(hr))
            return hr;
        if (!near->red && !far->red) {
            SetRed(t, w, true);
            x = p;
            continue;
        }
        if (!far->red) {
            SetRed(t, near, false);
            SetRed(t, w, true);
            hr = Rotate(t, w, !xIsLeft);
            if (SUCCEEDED(hr))
                hr = Child(t, p, xIsLeft, &w);
            if (SUCCEEDED(hr))
                hr = Child(t, w, xIsLeft, &far);
            if (FAILED(hr))
                return hr;
        }
        SetRed(t, w, p->red != 0);
        SetRed(t, p, false);
        SetRed(t, far, false);
        hr = Rotate(t, p, xIsLeft);
        if (FAILED(hr))
            return hr;
        // Making x the root ends the loop once balance is restored.
        hr = Root(t, &x);
        if (FAILED(hr))
            return hr;
        break;
    }
    // A red x absorbs the extra black by turning black. The sentinel is ignored by SetRed.
    SetRed(t, x, false);
    return S_OK;
}

// Removes node z; a node with two children is replaced by its in-order
// successor, which takes z's place, links and colour, so that no entry moves.
HRESULT Delete(CFSiblingTree* t, CFTreeNode* z) {
    CFTreeNode* zl = nullptr;
    CFTreeNode* zr = nullptr;
    HRESULT hr = Left(t, z, &zl);
    if (SUCCEEDED(hr))
        hr = Right(t, z, &zr);
    if (FAILED(hr))
        return hr;
    // removedRed is the colour that leaves a tree position: z's own, or the successor's when z has
    // two children, because the successor takes z's colour.
    bool removedRed = z->red != 0;
    CFTreeNode* x = nullptr;
    // With zero or one child, that child (or the sentinel) takes z's place.
    if (zl == Nil(t)) {
        x = zr;
        ReplaceInParent(t, z, zr);
    } else if (zr == Nil(t)) {
        x = zl;
        ReplaceInParent(t, z, zl);
    } else {
        CFTreeNode* y = nullptr;
        hr = Minimum(t, zr, &y);
        if (SUCCEEDED(hr))
            hr = Right(t, y, &x);
        if (FAILED(hr))
            return hr;
        removedRed = y->red != 0;
        // When y is z's right child, it keeps its right subtree. x's parent is set to y, so the
        // fix-up can climb even from the sentinel.
        if (y->parent == z) {
            SetParent(x, y);
        } else {
            // Otherwise y gives its place to its right child x and adopts z's right subtree.
            ReplaceInParent(t, y, x);
            SetRight(t, y, zr);
            SetParent(zr, y);
        }
        ReplaceInParent(t, z, y);
        SetLeft(t, y, zl);
        SetParent(zl, y);
        SetRed(t, y, z->red != 0);
    }
    // z is freed only after every link to it has been replaced.
    FreeNode(t, z);
    // Removing a red node keeps every path's black count unchanged, so no fix-up is needed.
    if (!removedRed)
        hr = DeleteFixup(t, x);
    HRESULT written = WriteBack(t);
    return FAILED(hr) ? hr : written;
}

// Deletes entry `index`, named as the entry stored at it, from the tree.
HRESULT DeleteIndex(CFSiblingTree* t, uint32_t index) {
    // The node is found by the name stored now, so this must run before the entry is overwritten
    // with a new name.
    uint16_t name[kMaxNameUnits + 1];
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(t->file, index, &entry);
    if (FAILED(hr))
        return hr;
    uint32_t length = EntryName(t->file, entry, name);
    CFTreeNode* node = nullptr;
    hr = Find(t, name, length, &node);
    if (FAILED(hr))
        return hr;
    if (node->index != index)
        return E_CF_CORRUPT; // two entries of one name
    return Delete(t, node);
}

void InitTree(CFSiblingTree* t, CFFile* file, uint32_t owner, uint32_t root) {
    // The zeroed tree starts with no nodes, an empty queue and an empty presence set. The
    // sentinel's links point to itself. The header's left link stays null, so the root index is
    // loaded on first use; a root of CF_NOSTREAM makes an empty tree.
    memset(t, 0, sizeof *t);
    t->owner = owner;
    t->file = file;
    CFTreeNode* nil = Nil(t);
    nil->index = nil->leftIndex = nil->rightIndex = nil->parentIndex = CF_NOSTREAM;
    nil->left = nil->right = nil->parent = nil;
    t->header.index = t->header.parentIndex = CF_NOSTREAM;
    t->header.leftIndex = root;
    t->header.rightIndex = CF_NOSTREAM;
    t->header.right = nil;
    t->header.parent = nil;
}

// ---- Storage handles ----

HRESULT NewStorageHandle(CFStorageHandle* parent, uint32_t index, uint32_t flags,
                         CFStorageHandle** out) {
    // Only the read-only and keep bits of flags are kept. entryIndex and pendingIndex start equal,
    // which the remap functions expect. The caller holds the single reference. The tree is read
    // from the entry's child field before the handle is linked at the head of parent's children,
    // so a failure leaves the parent unchanged. parent must not be null.
    auto* h = static_cast<CFStorageHandle*>(calloc(1, sizeof(CFStorageHandle)));
    if (h == nullptr)
        return E_CF_OUT_OF_MEMORY;
    h->tagHead = CF_TAG_STG1;
    h->tagTail = CF_TAG_STG2;
    h->flags = flags & (eCFHandleReadOnly | eCFHandleKeep);
    h->entryIndex = h->pendingIndex = index;
    h->parent = parent;
    h->file = parent->file;
    h->holders = 1;
    HRESULT hr = CFTreeInit(h, index);
    if (FAILED(hr)) {
        CFTreeFree(&h->tree);
        free(h);
        return hr;
    }
    h->next = parent->children;
    if (parent->children != nullptr)
        parent->children->prev = h;
    parent->children = h;
    *out = h;
    return S_OK;
}

} // namespace

// ---- Names ----

uint32_t CFLowerCase(uint32_t c) {
    // ASCII letters are lowered without the table; other code points are found by binary search
    // over the runs. Inside a run, only every stride-th code point from first changes: with stride
    // 2, first + 4 gets delta added and first + 3 stays as it is.
    if (c < 0x80)
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    size_t lo = 0;
    size_t hi = sizeof kLowerCase / sizeof kLowerCase[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const LowerCaseRun& run = kLowerCase[mid];
        if (c < run.first) {
            hi = mid;
        } else if (c > run.last) {
            lo = mid + 1;
        } else {
            if ((c - run.first) % run.stride == 0)
                return static_cast<uint32_t>(static_cast<int64_t>(c) + run.delta);
            return c;
        }
    }
    return c;
}

int CFNameCompare(const uint16_t* a, uint32_t aLength, const uint16_t* b, uint32_t bLength) {
    // Names order first by length in UTF-16 units, then by lowered code points. So "Zz" sorts
    // before "abc" because it is shorter, and "ABC" equals "abc".
    if (aLength != bLength)
        return aLength < bLength ? -1 : 1;
    uint32_t i = 0;
    uint32_t j = 0;
    while (i < aLength && j < bLength) {
        uint32_t ca = CFLowerCase(NextCodePoint(a, aLength, &i));
        uint32_t cb = CFLowerCase(NextCodePoint(b, bLength, &j));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // With equal lengths, these cases arise only when a surrogate pair in one name meets two
    // separate units in the other, so one side runs out first.
    if (i < aLength)
        return 1;
    if (j < bLength)
        return -1;
    return 0;
}

// ---- Directory cache ----

HRESULT CFDirLoad(CFFile* file) {
    // The first directory sector must be a regular sector number; anything else means the header
    // is not a compound-file header.
    uint32_t sector = CFGet32(file->header + eCFHdrFirstDirSector);
    if (sector > CF_MAXREGSECT)
        return E_CF_NOT_COMPOUND_FILE;
    HRESULT hr = S_OK;
    // A slot is appended for each sector of the chain, but only the first sector is read now;
    // LoadSlot reads the others on first access. The directory must be empty on entry.
    for (;;) {
        // A directory of more sectors than the file holds is a loop.
        if (file->dir.count >= file->sectorCount) {
            hr = E_CF_CORRUPT;
            break;
        }
        hr = AppendSlot(file, sector, nullptr);
        if (FAILED(hr))
            break;
        if (file->dir.count == 1) {
            hr = LoadSlot(file, 0);
            if (FAILED(hr))
                break;
        }
        uint32_t next = 0;
        // The chain is followed through the FAT. Any next value above CF_MAXREGSECT other than
        // CF_ENDOFCHAIN counts as damage.
        hr = CFFatGet(file, sector, &next);
        if (FAILED(hr))
            break;
        if (next == CF_ENDOFCHAIN)
            return S_OK;
        if (next > CF_MAXREGSECT) {
            hr = E_CF_CORRUPT;
            break;
        }
        sector = next;
    }
    // On any failure, the partly built directory is released, leaving none.
    CFDirFree(file);
    return hr;
}

void CFDirFree(CFFile* file) {
    CFDirectory& d = file->dir;
    for (uint32_t i = 0; i < d.count; ++i)
        free(d.slots[i].buffer);
    free(d.slots);
    free(d.freeEntries.items);
    // The sector size survives the reset. dirtyHead becomes CF_NOSTREAM because 0 would name a
    // real slot.
    uint32_t sectorSize = d.sectorSize;
    memset(&d, 0, sizeof d);
    d.sectorSize = sectorSize;
    d.dirtyHead = CF_NOSTREAM;
}

HRESULT CFEntryAt(CFFile* file, uint32_t index, uint8_t** entry) {
    // Maps index to slot index / perSector at offset (index % perSector) * entrySize, reading the
    // sector if needed. With 4 entries per sector, index 9 is entry 1 of slot 2. The returned
    // pointer stays valid until CFDirFree, because slot buffers never move; tree nodes keep such
    // pointers. A perSector of 0 is rejected before any division.
    const uint32_t perSector = file->entriesPerSector();
    if (perSector == 0 || index / perSector >= file->dir.count)
        return E_CF_INVALID_ARGUMENT;
    uint32_t slot = index / perSector;
    HRESULT hr = LoadSlot(file, slot);
    if (FAILED(hr))
        return hr;
    *entry = file->dir.slots[slot].buffer + (index % perSector) * file->entrySize();
    return S_OK;
}

HRESULT CFReadEntry(CFFile* file, uint32_t index, uint8_t* entry) {
    uint8_t* cached = nullptr;
    HRESULT hr = CFEntryAt(file, index, &cached);
    if (SUCCEEDED(hr))
        memcpy(entry, cached, file->entrySize());
    return hr;
}

void CFDirSetDirty(CFFile* file, uint32_t index) {
    // Dirty slots form a list linked by slot number through nextDirty and headed by dirtyHead. A
    // slot already dirty is not added twice, and an index beyond the known slots is ignored.
    uint32_t slot = index / file->entriesPerSector();
    if (slot >= file->dir.count)
        return;
    CFDirSlot& s = file->dir.slots[slot];
    if (s.dirty)
        return;
    s.dirty = 1;
    s.nextDirty = file->dir.dirtyHead;
    file->dir.dirtyHead = slot;
}

HRESULT CFDirFlush(CFFile* file) {
    CFDirectory& d = file->dir;
    // A failed write leaves that slot at the head and still dirty, so a later flush writes it
    // again.
    while (d.dirtyHead != CF_NOSTREAM) {
        CFDirSlot& s = d.slots[d.dirtyHead];
        HRESULT hr = CFWriteSector(file, s.sector, s.buffer, eCFKindDirectory);
        if (FAILED(hr))
            return hr;
        s.dirty = 0;
        d.dirtyHead = s.nextDirty;
        s.nextDirty = CF_NOSTREAM;
    }
    return S_OK;
}

HRESULT CFDirAllocEntry(CFFile* file, uint32_t* index) {
    CFDirectory& d = file->dir;
    // The returned index stays at the head of the free queue. It leaves the queue only when
    // CFWriteEntry stores an in-use entry there, so two calls without a write between them return
    // the same index. Unread sectors are read first, from last to first, until one yields a free
    // entry.
    if (d.freeEntries.count == 0) {
        for (uint32_t slot = d.count; slot-- > 0 && d.freeEntries.count == 0;) {
            if (d.slots[slot].buffer != nullptr)
                continue;
            HRESULT hr = LoadSlot(file, slot);
            if (FAILED(hr))
                return hr;
        }
    }
    if (d.freeEntries.count == 0) {
        const uint32_t perSector = file->entriesPerSector();
        // Entry indices must stay within CF_MAXREGSECT, so a sector that would hold larger indices
        // is refused as a full file.
        if ((static_cast<uint64_t>(d.count) + 1) * perSector > CF_MAXREGSECT)
            return E_CF_FILE_FULL;
        uint32_t sector = 0;
        HRESULT hr = CFFatAlloc(file, &sector);
        if (FAILED(hr))
            return hr;
        uint8_t* buffer = static_cast<uint8_t*>(malloc(file->sectorSize));
        if (buffer == nullptr)
            return E_CF_OUT_OF_MEMORY;
        InitEmptyEntries(file, buffer);
        // The new sector is written before it joins the directory chain. It is linked either as
        // the first sector, recorded in the header, or after the last slot's sector.
        hr = CFWriteSector(file, sector, buffer, eCFKindDirectory);
        if (SUCCEEDED(hr)) {
            if (CFGet32(file->header + eCFHdrFirstDirSector) == CF_ENDOFCHAIN) {
                hr = CFFatLink(file, CF_ENDOFCHAIN, sector);
                CFSet32(file->header + eCFHdrFirstDirSector, sector);
                file->headerDirty = 1;
            } else {
                hr = CFFatLink(file, d.slots[d.count - 1].sector, sector);
            }
        }
        // Only files with 4096-byte sectors count their directory sectors in the header.
        if (SUCCEEDED(hr) && file->sectorSize == 4096) {
            uint8_t* field = file->header + eCFHdrDirSectorCount;
            CFSet32(field, CFGet32(field) + 1);
            file->headerDirty = 1;
        }
        if (SUCCEEDED(hr) && file->headerDirty)
            hr = CFWriteHeader(file);
        if (SUCCEEDED(hr))
            hr = AppendSlot(file, sector, buffer);
        if (FAILED(hr)) {
            free(buffer);
            return hr;
        }
        // Every entry of the new sector is free, and their indices follow those of the earlier
        // slots.
        for (uint32_t i = 0; i < perSector; ++i) {
            hr = QueuePush(&d.freeEntries, (d.count - 1) * perSector + i);
            if (FAILED(hr))
                return hr;
        }
    }
    *index = d.freeEntries.items[d.freeEntries.head];
    return S_OK;
}

HRESULT CFWriteEntry(CFStorageHandle* parent, uint32_t index, const uint8_t* entry) {
    // Stores entry at index and keeps parent's tree and the free queue in step with it. The four
    // cases depend on whether the old and new entries are in use.
    CFFile* file = parent->file;
    CFSiblingTree* tree = &parent->tree;
    uint8_t* stored = nullptr;
    HRESULT hr = CFEntryAt(file, index, &stored);
    if (FAILED(hr))
        return hr;
    const uint32_t size = file->entrySize();
    CFEntry oldEntry(stored, file->longNames());
    CFEntry newEntry(const_cast<uint8_t*>(entry), file->longNames());
    const bool oldInUse = oldEntry.type() != eCFTypeFree;
    const bool newInUse = newEntry.type() != eCFTypeFree;

    if (oldInUse && newInUse) {
        uint16_t oldName[kMaxNameUnits + 1];
        uint16_t newName[kMaxNameUnits + 1];
        uint32_t oldLength = EntryName(file, stored, oldName);
        uint32_t newLength = EntryName(file, entry, newName);
        // Names compare regardless of case, so a change of case alone keeps the entry's tree
        // position and its sibling fields.
        if (CFNameCompare(oldName, oldLength, newName, newLength) == 0) {
            // The sibling fields belong to the tree, which keeps them current.
            uint32_t left = oldEntry.left();
            uint32_t right = oldEntry.right();
            uint8_t colour = oldEntry.colour();
            memcpy(stored, entry, size);
            oldEntry.setLeft(left);
            oldEntry.setRight(right);
            oldEntry.setColour(colour);
        } else if (index != 0) {
            // A new name moves the entry in the tree. It is removed under the old name, which
            // DeleteIndex reads from the stored bytes, then copied, then inserted under the new
            // name.
            hr = DeleteIndex(tree, index);
            if (FAILED(hr))
                return hr;
            memcpy(stored, entry, size);
            hr = Insert(tree, index);
            if (FAILED(hr))
                return hr;
        }
        CFDirSetDirty(file, index);
        return S_OK;
    }
    // A freed entry leaves the tree first, and only then does its index return to the free queue.
    if (oldInUse) {
        hr = DeleteIndex(tree, index);
        if (FAILED(hr))
            return hr;
        memcpy(stored, entry, size);
        CFDirSetDirty(file, index);
        return QueuePush(&file->dir.freeEntries, index);
    }
    if (newInUse) {
        // An entry coming into use is copied in first, because Insert reads its name from the
        // stored bytes. If Insert fails, for example on a name already present, the old bytes are
        // restored. On success, its index leaves the free queue.
        uint8_t saved[CF_LONG_ENTRY_SIZE];
        memcpy(saved, stored, size);
        memcpy(stored, entry, size);
        hr = Insert(tree, index);
        if (FAILED(hr)) {
            memcpy(stored, saved, size);
            return hr;
        }
        CFDirSetDirty(file, index);
        return QueueRemove(&file->dir.freeEntries, index);
    }
    // A free entry written over a free one is a plain copy with no tree or queue change.
    memcpy(stored, entry, size);
    CFDirSetDirty(file, index);
    return S_OK;
}

// ---- Trees ----

HRESULT CFTreeInit(CFStorageHandle* storage, uint32_t entryIndex) {
    uint8_t* entry = nullptr;
    CFFile* file = storage->file;
    // The tree is set up empty first, so even a failed read leaves one that CFTreeFree can
    // release. Then the root is taken from the entry's child field.
    InitTree(&storage->tree, file, entryIndex, CF_NOSTREAM);
    HRESULT hr = CFEntryAt(file, entryIndex, &entry);
    if (FAILED(hr))
        return hr;
    storage->tree.header.leftIndex = CFEntry(entry, file->longNames()).child();
    return S_OK;
}

void CFTreeFree(CFSiblingTree* tree) {
    // Every node is on the all list. The header and the sentinel are part of the tree itself and
    // are not freed. Zeroing the pointers lets the tree be freed again or set up anew.
    CFTreeNode* n = tree->all;
    while (n != nullptr) {
        CFTreeNode* next = n->nextAll;
        free(n);
        n = next;
    }
    free(tree->present.bits);
    tree->all = nullptr;
    tree->queue = nullptr;
    tree->present.bits = nullptr;
    tree->present.capacity = 0;
}

HRESULT CFTreeReset(CFStorageHandle* storage) {
    // Drops every loaded node and rereads the children from the entry at entryIndex. After a
    // renumbering, entryIndex must therefore already be committed.
    CFTreeFree(&storage->tree);
    return CFTreeInit(storage, storage->entryIndex);
}

HRESULT CFTreeResetAll(CFStorageHandle* storage) {
    // Resets the descendants, not the storage itself.
    for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next) {
        HRESULT hr = CFTreeReset(c);
        if (SUCCEEDED(hr))
            hr = CFTreeResetAll(c);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT CFLookup(CFStorageHandle* storage, const WCHAR* name, uint8_t* entry, uint32_t* index) {
    uint16_t* utf16 = nullptr;
    size_t units = 0;
    // Any conversion failure is reported as out of memory.
    if (FAILED(WideToUtf16(name, &utf16, &units)))
        return E_OUTOFMEMORY;
    CFMallocHolder holder(utf16);
    // A name that would fill or overflow the name field can never be stored, so it is reported as
    // not found without a search.
    if (units >= CFEntry(nullptr, storage->file->longNames()).nameCapacity())
        return E_CF_NOT_FOUND;
    CFTreeNode* node = nullptr;
    HRESULT hr = Find(&storage->tree, utf16, static_cast<uint32_t>(units), &node);
    // Find's E_NOTFOUND becomes E_CF_NOT_FOUND; other failures, such as damage met on the way,
    // pass through.
    if (hr == E_NOTFOUND)
        return E_CF_NOT_FOUND;
    if (FAILED(hr))
        return hr;
    if (entry != nullptr)
        memcpy(entry, node->entry, storage->file->entrySize());
    if (index != nullptr)
        *index = node->index;
    return S_OK;
}

HRESULT CFTreeNodeOf(CFStorageHandle* storage, uint32_t index, CFTreeNode** node) {
    // Finds the node of entry index by the name stored there. A node with that name but another
    // index means two entries share the name.
    uint8_t* entry = nullptr;
    HRESULT hr = CFEntryAt(storage->file, index, &entry);
    if (FAILED(hr))
        return hr;
    uint16_t name[kMaxNameUnits + 1];
    uint32_t length = EntryName(storage->file, entry, name);
    hr = Find(&storage->tree, name, length, node);
    if (hr == E_NOTFOUND)
        return E_CF_NOT_FOUND;
    if (SUCCEEDED(hr) && (*node)->index != index)
        return E_CF_CORRUPT; // two entries of one name
    return hr;
}

// An empty storage yields null; otherwise the node with the smallest name.
HRESULT CFTreeFirst(CFStorageHandle* storage, CFTreeNode** node) {
    CFSiblingTree* t = &storage->tree;
    CFTreeNode* root = nullptr;
    HRESULT hr = Root(t, &root);
    if (FAILED(hr))
        return hr;
    if (root == Nil(t)) {
        *node = nullptr;
        return S_OK;
    }
    return Minimum(t, root, node);
}

HRESULT CFTreeNext(CFStorageHandle* storage, CFTreeNode* node, CFTreeNode** next) {
    CFSiblingTree* t = &storage->tree;
    // Computes the in-order successor: the smallest name in the right subtree, or else the first
    // ancestor reached from a left child. Returns null after the last node. The climb follows
    // parent pointers, which are set on every node reached from the root.
    CFTreeNode* r = nullptr;
    HRESULT hr = Right(t, node, &r);
    if (FAILED(hr))
        return hr;
    if (r != Nil(t))
        return Minimum(t, r, next);
    CFTreeNode* x = node;
    CFTreeNode* p = x->parent;
    while (p != &t->header && p->right == x) {
        x = p;
        p = p->parent;
    }
    *next = p == &t->header ? nullptr : p;
    return S_OK;
}

HRESULT CFFillStat(CFFile* file, CFElementStat* stat, const uint8_t* entry) {
    // stat is cleared first. The name is cut at 255 wide characters, so the terminating zero lands
    // at index 255 at most.
    memset(stat, 0, sizeof *stat);
    uint16_t name[kMaxNameUnits + 1];
    EntryName(file, entry, name);
    WCHAR* wide = nullptr;
    size_t count = 0;
    HRESULT hr = Utf16ToWide(name, &wide, &count);
    if (FAILED(hr))
        return hr;
    size_t n = count < 255 ? count : 255;
    memcpy(stat->name, wide, n * sizeof(WCHAR));
    stat->name[n] = 0;
    free(wide);
    CFEntry view(const_cast<uint8_t*>(entry), file->longNames());
    stat->type = view.type();
    memcpy(&stat->clsid, view.classId(), sizeof stat->clsid);
    stat->size = view.streamSize();
    stat->modificationTime = view.modificationTime();
    stat->creationTime = view.creationTime();
    stat->startSector = view.start();
    return S_OK;
}

void CFRemapIndex(CFStorageHandle* storage, uint32_t oldIndex, uint32_t newIndex) {
    // Records newIndex as pending on each handle directly under storage that is on oldIndex.
    // entryIndex is untouched, so the old numbering stays in force until CFCommitRemap, and
    // CFForgetRemap can drop the change. Deeper handles are remapped through their own parent
    // handle.
    for (CFStreamHandle* s = storage->streams; s != nullptr; s = s->next)
        if (s->s.entryIndex == oldIndex)
            s->s.pendingIndex = newIndex;
    for (CFEnumHandle* e = storage->enums; e != nullptr; e = e->next)
        if (e->entryIndex == oldIndex)
            e->pendingIndex = newIndex;
    for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next)
        if (c->entryIndex == oldIndex)
            c->pendingIndex = newIndex;
}

void CFCommitRemap(CFStorageHandle* storage) {
    // Makes each pending index current, down the whole subtree of handles; storage's own index is
    // left as it is.
    for (CFStreamHandle* s = storage->streams; s != nullptr; s = s->next)
        s->s.entryIndex = s->s.pendingIndex;
    for (CFEnumHandle* e = storage->enums; e != nullptr; e = e->next)
        e->entryIndex = e->pendingIndex;
    for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next) {
        c->entryIndex = c->pendingIndex;
        CFCommitRemap(c);
    }
}

void CFForgetRemap(CFStorageHandle* storage) {
    // The inverse of a commit: pending indices go back to the current ones throughout the subtree.
    for (CFStreamHandle* s = storage->streams; s != nullptr; s = s->next)
        s->s.pendingIndex = s->s.entryIndex;
    for (CFEnumHandle* e = storage->enums; e != nullptr; e = e->next)
        e->pendingIndex = e->entryIndex;
    for (CFStorageHandle* c = storage->children; c != nullptr; c = c->next) {
        c->pendingIndex = c->entryIndex;
        CFForgetRemap(c);
    }
}

// ---- Creating entries and opening storages ----

HRESULT CFCreateEntry(CFStorageHandle* parent, const WCHAR* name, uint8_t type, uint32_t* index) {
    CFFile* file = parent->file;
    // wcslen is a quick first check; the UTF-16 length below is the one that must fit.
    if (wcslen(name) > file->maxName())
        return E_CF_NAME_TOO_LONG;
    uint16_t* utf16 = nullptr;
    size_t units = 0;
    if (FAILED(WideToUtf16(name, &utf16, &units)))
        return E_OUTOFMEMORY;
    CFMallocHolder holder(utf16);
    // Characters beyond U+FFFF take two units: the field must hold them all.
    if (units > file->maxName())
        return E_CF_NAME_TOO_LONG;
    // An existing name, regardless of case, gives E_CF_EXISTS; any failure other than not-found is
    // passed on.
    HRESULT hr = CFLookup(parent, name, nullptr, nullptr);
    if (SUCCEEDED(hr))
        return E_CF_EXISTS;
    if (hr != E_CF_NOT_FOUND)
        return hr;
    uint64_t now = 0;
    hr = FileTimeNow(&now);
    if (FAILED(hr))
        return hr;
    uint32_t i = 0;
    // The allocated index is still in the free queue. CFWriteEntry below inserts the entry into
    // parent's tree and takes the index off the queue.
    hr = CFDirAllocEntry(file, &i);
    if (FAILED(hr))
        return hr;
    // A new entry starts with no siblings or children, an empty chain, size 0, and equal creation
    // and modification times.
    uint8_t bytes[CF_LONG_ENTRY_SIZE] = {};
    CFEntry entry(bytes, file->longNames());
    entry.setName(utf16, static_cast<uint32_t>(units));
    entry.setType(type);
    entry.setLeft(CF_NOSTREAM);
    entry.setRight(CF_NOSTREAM);
    entry.setChild(CF_NOSTREAM);
    entry.setCreationTime(now);
    entry.setModificationTime(now);
    entry.setStart(CF_ENDOFCHAIN);
    entry.setStreamSize(0);
    hr = CFWriteEntry(parent, i, bytes);
    // A directory sector just added is linked on disk before entries in it are.
    if (SUCCEEDED(hr))
        hr = CFFatFlush(file);
    if (SUCCEEDED(hr))
        hr = CFDirFlush(file);
    if (FAILED(hr))
        return hr;
    if (index != nullptr)
        *index = i;
    return S_OK;
}

HRESULT CFOpenStorageEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                           CFStorageHandle** storage) {
    uint32_t index = 0;
    HRESULT hr = CFLookup(parent, name, nullptr, &index);
    // A missing name is created only when eCFHandleCreate is given.
    if (hr == E_CF_NOT_FOUND && (flags & eCFHandleCreate))
        hr = CFCreateEntry(parent, name, eCFTypeStorage, &index);
    if (FAILED(hr))
        return hr;
    // A storage inside itself (a crafted child link) would let every walk of
    // the tree descend for ever.
    for (CFStorageHandle* a = parent; a != nullptr; a = a->parent)
        if (a->entryIndex == index)
            return E_CF_CORRUPT;
    // An open handle on the same entry is shared: its holder count rises and any pending release
    // is cancelled. This call's flags are not applied to it. Orphaned handles are never reused.
    for (CFStorageHandle* c = parent->children; c != nullptr; c = c->next) {
        if (c->entryIndex == index && !(c->flags & eCFHandleOrphaned)) {
            c->flags &= ~eCFHandleReleasePending;
            ++c->holders;
            *storage = c;
            return S_OK;
        }
    }
    return NewStorageHandle(parent, index, flags, storage);
}

HRESULT CFCreateStorageEntry(CFStorageHandle* parent, const WCHAR* name, uint32_t flags,
                             CFStorageHandle** storage) {
    uint32_t index = 0;
    // Fails with E_CF_EXISTS when the name is taken, and the new handle is never shared.
    HRESULT hr = CFCreateEntry(parent, name, eCFTypeStorage, &index);
    if (FAILED(hr))
        return hr;
    return NewStorageHandle(parent, index, flags, storage);
}

void CFStorageHandleFree(CFStorageHandle* storage) {
    if (storage == nullptr)
        return;
    // Each call removes the head of the list, which this loop relies on to end.
    while (storage->streams != nullptr)
        CFStreamHandleFree(storage->streams);
    // Orphaned streams are unlinked by this loop itself, and their parent is cleared before each
    // is freed.
    while (storage->orphanStreams != nullptr) {
        CFStreamHandle* s = storage->orphanStreams;
        storage->orphanStreams = s->next;
        s->prev = s->next = nullptr;
        s->s.parent = nullptr;
        CFStreamHandleFree(s);
    }
    for (CFEnumHandle** list : {&storage->enums, &storage->orphanEnums}) {
        while (*list != nullptr) {
            CFEnumHandle* e = *list;
            *list = e->next;
            // Tags are cleared before the memory is freed, so a stale pointer to the handle no
            // longer carries valid tags.
            e->tagHead = e->tagTail = 0;
            free(e);
        }
    }
    // Children and orphaned storages are freed recursively; each one unlinks itself through the
    // list head chosen below.
    while (storage->children != nullptr)
        CFStorageHandleFree(storage->children);
    while (storage->orphanStorages != nullptr)
        CFStorageHandleFree(storage->orphanStorages);
    CFTreeFree(&storage->tree);
    CFFile* file = storage->file;
    CFStorageHandle* parent = storage->parent;
    // A handle is on exactly one of three lists: the file's roots when it has no parent, its
    // parent's orphans when orphaned, or its parent's children otherwise.
    CFStorageHandle** head = parent == nullptr                      ? &file->roots
                             : (storage->flags & eCFHandleOrphaned) ? &parent->orphanStorages
                                                                    : &parent->children;
    if (storage->prev != nullptr)
        storage->prev->next = storage->next;
    else
        *head = storage->next;
    if (storage->next != nullptr)
        storage->next->prev = storage->prev;
    storage->tagHead = storage->tagTail = 0;
    free(storage);
    // Freeing the last root also frees the file, so file must not be used after this call.
    if (parent == nullptr && file->roots == nullptr)
        CFFreeFile(file, 1);
}
