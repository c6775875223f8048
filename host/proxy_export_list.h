#pragma once
// The 71 entry points of the system's d3d11.dll and dxgi.dll that the module
// exports under their own names: X(index, name, library, kind). Kind INIT
// starts the system on its first call; FORWARD only tail-jumps to the real
// function. The index is the entry's slot in real_exports.
#define PROXY_EXPORT_LIST(X) \
    X(0, CreateDirect3D11DeviceFromDXGIDevice, D3D11, FORWARD) \
    X(1, CreateDirect3D11SurfaceFromDXGISurface, D3D11, FORWARD) \
    X(2, D3D11CoreCreateDevice, D3D11, INIT) \
    X(3, D3D11CoreCreateLayeredDevice, D3D11, FORWARD) \
    X(4, D3D11CoreGetLayeredDeviceSize, D3D11, FORWARD) \
    X(5, D3D11CoreRegisterLayers, D3D11, FORWARD) \
    X(6, D3D11CreateDevice, D3D11, INIT) \
    X(7, D3D11CreateDeviceAndSwapChain, D3D11, INIT) \
    X(8, D3D11CreateDeviceForD3D12, D3D11, FORWARD) \
    X(9, D3D11On12CreateDevice, D3D11, FORWARD) \
    X(10, D3DKMTCloseAdapter, D3D11, FORWARD) \
    X(11, D3DKMTCreateAllocation, D3D11, FORWARD) \
    X(12, D3DKMTCreateContext, D3D11, FORWARD) \
    X(13, D3DKMTCreateDevice, D3D11, FORWARD) \
    X(14, D3DKMTCreateSynchronizationObject, D3D11, FORWARD) \
    X(15, D3DKMTDestroyAllocation, D3D11, FORWARD) \
    X(16, D3DKMTDestroyContext, D3D11, FORWARD) \
    X(17, D3DKMTDestroyDevice, D3D11, FORWARD) \
    X(18, D3DKMTDestroySynchronizationObject, D3D11, FORWARD) \
    X(19, D3DKMTEscape, D3D11, FORWARD) \
    X(20, D3DKMTGetContextSchedulingPriority, D3D11, FORWARD) \
    X(21, D3DKMTGetDeviceState, D3D11, FORWARD) \
    X(22, D3DKMTGetDisplayModeList, D3D11, FORWARD) \
    X(23, D3DKMTGetMultisampleMethodList, D3D11, FORWARD) \
    X(24, D3DKMTGetRuntimeData, D3D11, FORWARD) \
    X(25, D3DKMTGetSharedPrimaryHandle, D3D11, FORWARD) \
    X(26, D3DKMTLock, D3D11, FORWARD) \
    X(27, D3DKMTOpenAdapterFromHdc, D3D11, FORWARD) \
    X(28, D3DKMTOpenResource, D3D11, FORWARD) \
    X(29, D3DKMTPresent, D3D11, FORWARD) \
    X(30, D3DKMTQueryAdapterInfo, D3D11, FORWARD) \
    X(31, D3DKMTQueryAllocationResidency, D3D11, FORWARD) \
    X(32, D3DKMTQueryResourceInfo, D3D11, FORWARD) \
    X(33, D3DKMTRender, D3D11, FORWARD) \
    X(34, D3DKMTSetAllocationPriority, D3D11, FORWARD) \
    X(35, D3DKMTSetContextSchedulingPriority, D3D11, FORWARD) \
    X(36, D3DKMTSetDisplayMode, D3D11, FORWARD) \
    X(37, D3DKMTSetDisplayPrivateDriverFormat, D3D11, FORWARD) \
    X(38, D3DKMTSetGammaRamp, D3D11, FORWARD) \
    X(39, D3DKMTSetVidPnSourceOwner, D3D11, FORWARD) \
    X(40, D3DKMTSignalSynchronizationObject, D3D11, FORWARD) \
    X(41, D3DKMTUnlock, D3D11, FORWARD) \
    X(42, D3DKMTWaitForSynchronizationObject, D3D11, FORWARD) \
    X(43, D3DKMTWaitForVerticalBlankEvent, D3D11, FORWARD) \
    X(44, D3DPerformance_BeginEvent, D3D11, FORWARD) \
    X(45, D3DPerformance_EndEvent, D3D11, FORWARD) \
    X(46, D3DPerformance_GetStatus, D3D11, FORWARD) \
    X(47, D3DPerformance_SetMarker, D3D11, FORWARD) \
    X(48, EnableFeatureLevelUpgrade, D3D11, FORWARD) \
    X(49, OpenAdapter10, D3D11, FORWARD) \
    X(50, OpenAdapter10_2, D3D11, FORWARD) \
    X(51, ApplyCompatResolutionQuirking, DXGI, FORWARD) \
    X(52, CompatString, DXGI, FORWARD) \
    X(53, CompatValue, DXGI, FORWARD) \
    X(54, CreateDXGIFactory, DXGI, INIT) \
    X(55, CreateDXGIFactory1, DXGI, INIT) \
    X(56, CreateDXGIFactory2, DXGI, FORWARD) \
    X(57, DXGID3D10CreateDevice, DXGI, FORWARD) \
    X(58, DXGID3D10CreateLayeredDevice, DXGI, FORWARD) \
    X(59, DXGID3D10GetLayeredDeviceSize, DXGI, FORWARD) \
    X(60, DXGID3D10RegisterLayers, DXGI, FORWARD) \
    X(61, DXGIDeclareAdapterRemovalSupport, DXGI, FORWARD) \
    X(62, DXGIDisableVBlankVirtualization, DXGI, FORWARD) \
    X(63, DXGIDumpJournal, DXGI, FORWARD) \
    X(64, DXGIGetDebugInterface1, DXGI, FORWARD) \
    X(65, DXGIReportAdapterConfiguration, DXGI, FORWARD) \
    X(66, PIXBeginCapture, DXGI, FORWARD) \
    X(67, PIXEndCapture, DXGI, FORWARD) \
    X(68, PIXGetCaptureState, DXGI, FORWARD) \
    X(69, SetAppCompatStringPointer, DXGI, FORWARD) \
    X(70, UpdateHMDEmulationStatus, DXGI, FORWARD)

enum ProxyExportIndex {
#define PROXY_EXPORT_INDEX(index, name, library, kind) PROXY_##name = index,
    PROXY_EXPORT_LIST(PROXY_EXPORT_INDEX)
#undef PROXY_EXPORT_INDEX
    PROXY_EXPORT_COUNT = 71,
    PROXY_D3D11_EXPORT_COUNT = 51,
};
