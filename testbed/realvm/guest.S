/*
 * The test guest: a boot program that runs in real mode from the first
 * sectors of the VM's disk. It needs no operating system, so it runs even
 * where the host's KVM emulates every privileged instruction of a guest
 * kernel one by one. It reads a job from the disk's job sector and tells
 * what it does through VirtualBox's guest log port (each line becomes
 * "VMMDev: Guest Log: ..." in VBox.log, which vmpilot echoes).
 *
 * Job sector (sector 8 of the disk, at byte 3584): text, one command a line,
 * ended by a zero byte:
 *   steps N   N steps of one second each (BIOS clock), each logged "step I"
 *   burn N    keep the CPU busy for N seconds; log "burn I rounds R" each second
 *   floppy    log the host's text on the floppy channel, "floppy: LINE"
 *   say TEXT  log TEXT
 *   off       power the VM off through ACPI
 *   crash     triple fault (VirtualBox stops the VM in a guru meditation)
 *   idle      halt with interrupts on, for ever (also after the last command)
 *
 * Built with GNU as and ld: as --32 guest.S -o guest.o;
 * ld -m elf_i386 -Ttext 0x7c00 --oformat binary guest.o -o guest.bin
 */
    .code16
    .text
    .globl _start

    .set LOG_PORT, 0x504
    .set PM1A_CNT, 0x4004
    .set TICKS, 0x046c
    .set PROGRAM_SECTORS, 6
    .set JOB, 0x7c00 + 512 * (PROGRAM_SECTORS + 1)
    .set FLOPPY_BUF, 0xa000

_start:
    cli
    xorw %ax, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw $0x7c00, %sp
    ljmp $0, $start2
start2:
    sti
    movb %dl, boot_drive
    /* The rest of the program (sectors 2 to 7) and the job sector after
     * it, to 0x7e00: the job lands at JOB. */
    movw $0x7e00, %bx
    movb $2, %cl
    movb $PROGRAM_SECTORS + 1, %al
    call read_sectors
    jc disk_error
    jmp main

/* Reads AL sectors of cylinder 0, head 0 of the boot disk from sector CL to ES:BX. */
read_sectors:
    movb $0x02, %ah
    movb $0, %ch
    movb $0, %dh
    movb boot_drive, %dl
    int $0x13
    ret

disk_error:
    movw $msg_disk_error, %si
    call log_line
    jmp idle

/* Writes the zero-ended text at DS:SI to the log port (no line end). */
log_text:
    pushw %ax
    pushw %dx
    movw $LOG_PORT, %dx
1:  lodsb
    testb %al, %al
    jz 2f
    outb %al, %dx
    jmp 1b
2:  popw %dx
    popw %ax
    ret

/* The text at DS:SI and a line end. */
log_line:
    call log_text
log_newline:
    pushw %ax
    pushw %dx
    movw $LOG_PORT, %dx
    movb $'\n', %al
    outb %al, %dx
    popw %dx
    popw %ax
    ret

/* EAX in decimal. */
log_number:
    pushal
    movl $10, %ecx
    xorw %bx, %bx
1:  xorl %edx, %edx
    divl %ecx
    pushw %dx
    incw %bx
    testl %eax, %eax
    jnz 1b
    movw $LOG_PORT, %dx
2:  popw %ax
    addb $'0', %al
    outb %al, %dx
    decw %bx
    jnz 2b
    popal
    ret

msg_disk_error: .asciz "guest: disk read failed"

    .org 510
    .byte 0x55, 0xaa

/* ---- sector 2 onwards ---- */
main:
    movw $msg_start, %si
    call log_line
    movw $JOB, %si
next_command:
    call skip_blanks
    cmpb $0, (%si)
    je idle
    movw $cmd_steps, %di
    call match
    jnc do_steps
    movw $cmd_burn, %di
    call match
    jnc do_burn
    movw $cmd_floppy, %di
    call match
    jnc do_floppy
    movw $cmd_say, %di
    call match
    jnc do_say
    movw $cmd_off, %di
    call match
    jnc do_off
    movw $cmd_crash, %di
    call match
    jnc do_crash
    movw $cmd_idle, %di
    call match
    jnc idle
    movw $msg_unknown, %si
    call log_line
    jmp idle

/* Skips blanks and line ends at SI. */
skip_blanks:
    cmpb $' ', (%si)
    je 1f
    cmpb $'\n', (%si)
    je 1f
    cmpb $'\r', (%si)
    je 1f
    ret
1:  incw %si
    jmp skip_blanks

/* When the word at DI (zero-ended) starts SI, CF clear and SI past it. */
match:
    pushw %si
1:  movb (%di), %al
    testb %al, %al
    jz 2f
    cmpb (%si), %al
    jne 3f
    incw %si
    incw %di
    jmp 1b
2:  addw $2, %sp
    clc
    ret
3:  popw %si
    stc
    ret

/* A decimal number at SI (after blanks) into EAX. */
read_number:
    call skip_spaces
    xorl %eax, %eax
    xorl %ebx, %ebx
1:  movb (%si), %bl
    subb $'0', %bl
    cmpb $9, %bl
    ja 2f
    imull $10, %eax, %eax
    addl %ebx, %eax
    incw %si
    jmp 1b
2:  ret

skip_spaces:
    cmpb $' ', (%si)
    jne 1f
    incw %si
    jmp skip_spaces
1:  ret

/* Waits until the BIOS clock has moved on by CX ticks (18.2 a second). */
wait_ticks:
    movw TICKS, %ax
1:  hlt
    movw TICKS, %bx
    subw %ax, %bx
    cmpw %cx, %bx
    jb 1b
    ret

do_steps:
    call read_number
    movl %eax, count
    movl $0, index
1:  movl index, %eax
    cmpl count, %eax
    jae next_command
    incl %eax
    movl %eax, index
    movw $18, %cx
    call wait_ticks
    pushw %si
    movw $msg_step, %si
    call log_text
    movl index, %eax
    call log_number
    call log_newline
    popw %si
    jmp 1b

do_burn:
    call read_number
    movl %eax, count
    movl $0, index
1:  movl index, %eax
    cmpl count, %eax
    jae next_command
    incl %eax
    movl %eax, index
    /* Busy rounds until the clock has moved on by 18 ticks. */
    movl $0, rounds
    movw TICKS, %ax
    movw %ax, start_tick
2:  movw $200, %cx
3:  loop 3b
    incl rounds
    movw TICKS, %bx
    subw start_tick, %bx
    cmpw $18, %bx
    jb 2b
    pushw %si
    movw $msg_burn, %si
    call log_text
    movl index, %eax
    call log_number
    movw $msg_rounds, %si
    call log_text
    movl rounds, %eax
    call log_number
    call log_newline
    popw %si
    jmp 1b

/* The floppy's host text: the first 28 sectors of drive 0, read one by
 * one (geometry from the BIOS), logged line by line up to the first zero. */
do_floppy:
    pushw %si
    movb $0x08, %ah
    movb $0, %dl
    pushw %es
    int $0x13
    popw %es
    jc floppy_error
    andb $0x3f, %cl
    movb %cl, floppy_spt
    incb %dh
    movb %dh, floppy_heads
    cmpb $0, floppy_spt
    je floppy_error
    movw $0, index
    movw $FLOPPY_BUF, %bx
1:  cmpw $28, index
    jae 2f
    /* LBA index to CHS. */
    movw index, %ax
    divb floppy_spt
    movb %ah, %cl
    incb %cl
    xorb %ah, %ah
    divb floppy_heads
    movb %al, %ch
    movb %ah, %dh
    movb $0, %dl
    movw $0x0201, %ax
    movw $3, retries
3:  pushw %ax
    int $0x13
    popw %ax
    jnc 4f
    decw retries
    jz floppy_error
    pushw %ax
    xorb %ah, %ah
    int $0x13
    popw %ax
    jmp 3b
4:  addw $512, %bx
    incw index
    jmp 1b
2:  movb $0, (%bx)
    movw $FLOPPY_BUF, %si
    movw $LOG_PORT, %dx
5:  movw $msg_floppy, %di
    call log_di
6:  lodsb
    testb %al, %al
    jz 7f
    cmpb $'\n', %al
    je 8f
    outb %al, %dx
    jmp 6b
8:  outb %al, %dx
    cmpb $0, (%si)
    jne 5b
    jmp 9f
7:  movb $'\n', %al
    outb %al, %dx
9:  movw $msg_floppy_end, %si
    call log_line
    popw %si
    jmp next_command
floppy_error:
    movw $msg_floppy_error, %si
    call log_line
    popw %si
    jmp next_command

/* The zero-ended text at DI to the log port. */
log_di:
    pushw %si
    movw %di, %si
    call log_text
    popw %si
    ret

do_say:
    call skip_spaces
    movw $LOG_PORT, %dx
1:  lodsb
    testb %al, %al
    jz 2f
    cmpb $'\n', %al
    je 3f
    outb %al, %dx
    jmp 1b
2:  decw %si
3:  movb $'\n', %al
    outb %al, %dx
    jmp next_command

do_off:
    movw $msg_off, %si
    call log_line
    /* S5: sleep type 5 with the sleep enable bit. */
    movw $PM1A_CNT, %dx
    movw $0x3400, %ax
    outw %ax, %dx
    jmp idle

do_crash:
    movw $msg_crash, %si
    call log_line
    cli
    lidt null_idt
    int $3
    jmp idle

idle:
    sti
1:  hlt
    jmp 1b

null_idt:   .word 0
            .long 0
boot_drive: .byte 0
floppy_spt: .byte 0
floppy_heads: .byte 0
    .balign 4
count:      .long 0
index:      .long 0
rounds:     .long 0
retries:    .word 0
start_tick: .word 0

cmd_steps:  .asciz "steps"
cmd_burn:   .asciz "burn"
cmd_floppy: .asciz "floppy"
cmd_say:    .asciz "say"
cmd_off:    .asciz "off"
cmd_crash:  .asciz "crash"
cmd_idle:   .asciz "idle"
msg_start:  .asciz "guest: started"
msg_unknown: .asciz "guest: unknown command"
msg_step:   .asciz "step "
msg_burn:   .asciz "burn "
msg_rounds: .asciz " rounds "
msg_floppy: .asciz "floppy: "
msg_floppy_end: .asciz "guest: floppy read"
msg_floppy_error: .asciz "guest: floppy read failed"
msg_off:    .asciz "guest: power off"
msg_crash:  .asciz "guest: crash"

    .org 512 * 7
