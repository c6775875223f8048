#pragma once
// Entries of the function table that every swap chain of a kind shares
// (IDXGISwapChain): the swap-chain hooks patch Present there, the overlay
// ResizeBuffers.
enum {
    SWAPCHAIN_PRESENT_ENTRY = 8,
    SWAPCHAIN_RESIZE_BUFFERS_ENTRY = 13,
};
