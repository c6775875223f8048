// The frame of a fault guard: fault_guard_enter(fn, context) calls
// fn(context) and returns 1, or 0 after a fault that fn left unhandled.
//
// The guard is an ordinary frame-based exception handler: its unwind data
// names __C_specific_handler with one scope around the call, so the system
// asks every handler of the callee's own frames first and this one only with
// what they leave. The scope's filter (fault_guard_filter) decides; when it
// takes the fault, the system unwinds the callee's frames (running their
// termination handlers) and resumes at fault_guard_recover with the stack of
// this frame.
//
// Frame, from the stack pointer after the prologue (the frame the filter is
// given):
//   0   home area of the callee (32 bytes)
//   32  1 while the filter reports this frame's fault: a fault in the report
//       must go on to an outer guard, not come back here
//   40  MXCSR, 44 x87 control word, as they were on entry
//   48  xmm6 .. xmm15
// The callee-saved registers are all saved here, and restored from here after
// a fault: a foreign leaf function without unwind data may have changed them.

    .text
    .p2align 4
    .globl fault_guard_enter
    .def fault_guard_enter; .scl 2; .type 32; .endef
    .seh_proc fault_guard_enter
fault_guard_enter:
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rdi
    .seh_pushreg %rdi
    pushq %rsi
    .seh_pushreg %rsi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    subq $216, %rsp
    .seh_stackalloc 216
    movaps %xmm6, 48(%rsp)
    .seh_savexmm %xmm6, 48
    movaps %xmm7, 64(%rsp)
    .seh_savexmm %xmm7, 64
    movaps %xmm8, 80(%rsp)
    .seh_savexmm %xmm8, 80
    movaps %xmm9, 96(%rsp)
    .seh_savexmm %xmm9, 96
    movaps %xmm10, 112(%rsp)
    .seh_savexmm %xmm10, 112
    movaps %xmm11, 128(%rsp)
    .seh_savexmm %xmm11, 128
    movaps %xmm12, 144(%rsp)
    .seh_savexmm %xmm12, 144
    movaps %xmm13, 160(%rsp)
    .seh_savexmm %xmm13, 160
    movaps %xmm14, 176(%rsp)
    .seh_savexmm %xmm14, 176
    movaps %xmm15, 192(%rsp)
    .seh_savexmm %xmm15, 192
    .seh_endprologue
    movq $0, 32(%rsp)
    stmxcsr 40(%rsp)
    fnstcw 44(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
fault_guard_scope_begin:
    callq *%rax
    // The return address lies inside the scope.
    nop
fault_guard_scope_end:
    movl $1, %eax
    jmp fault_guard_leave

fault_guard_recover:
    // What the callee left in the control registers and the direction flag
    // is not what this frame's caller may rely on.
    ldmxcsr 40(%rsp)
    fldcw 44(%rsp)
    cld
    xorl %eax, %eax
fault_guard_leave:
    movaps 48(%rsp), %xmm6
    movaps 64(%rsp), %xmm7
    movaps 80(%rsp), %xmm8
    movaps 96(%rsp), %xmm9
    movaps 112(%rsp), %xmm10
    movaps 128(%rsp), %xmm11
    movaps 144(%rsp), %xmm12
    movaps 160(%rsp), %xmm13
    movaps 176(%rsp), %xmm14
    movaps 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rsi
    popq %rdi
    popq %rbx
    popq %rbp
    retq
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    // The scope table: one entry of begin, end, filter and target.
    .long 1
    .rva fault_guard_scope_begin, fault_guard_scope_end, fault_guard_filter, fault_guard_recover
    .text
    .seh_endproc
