// SPDX-License-Identifier: GPL-2.0
/*
 * A PWM chip of two channels with no hardware behind it, for tests: the PWM
 * core's sysfs interface and its checks stay the kernel's own, and every
 * state the core hands the chip is logged, so that a test sees what a driver
 * would have received.
 */
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/pwm.h>

static struct platform_device *test_pwm_device;
static struct pwm_chip test_pwm_chip;

static int test_pwm_apply(struct pwm_chip *chip, struct pwm_device *pwm, const struct pwm_state *state)
{
	pr_info("test-pwm: channel %u period %llu duty %llu polarity %s %s\n", pwm->hwpwm, state->period,
		state->duty_cycle, state->polarity == PWM_POLARITY_NORMAL ? "normal" : "inversed",
		state->enabled ? "enabled" : "disabled");
	return 0;
}

static const struct pwm_ops test_pwm_ops = {
	.apply = test_pwm_apply,
	.owner = THIS_MODULE,
};

static int __init test_pwm_init(void)
{
	int error;

	test_pwm_device = platform_device_register_simple("test-pwm", -1, NULL, 0);
	if (IS_ERR(test_pwm_device))
		return PTR_ERR(test_pwm_device);
	test_pwm_chip.dev = &test_pwm_device->dev;
	test_pwm_chip.ops = &test_pwm_ops;
	test_pwm_chip.npwm = 2;
	error = pwmchip_add(&test_pwm_chip);
	if (error)
		platform_device_unregister(test_pwm_device);
	return error;
}

static void __exit test_pwm_exit(void)
{
	pwmchip_remove(&test_pwm_chip);
	platform_device_unregister(test_pwm_device);
}

module_init(test_pwm_init);
module_exit(test_pwm_exit);
MODULE_DESCRIPTION("PWM chip without hardware, for tests");
MODULE_LICENSE("GPL");
